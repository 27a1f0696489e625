#include "processes/pipe_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "processes/processes.hpp"

using namespace korvel;
using namespace std::chrono;

namespace {
void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}
}  // namespace

TEST(PipeReader, ReadsEverythingUntilEndOfFile) {
  platform::Pipe p;
  ASSERT_EQ(platform::make_pipe(p), 0);
  auto reader = processes::start_reader(std::move(p.read));
  std::string data(200000, 'z');  // more than a pipe holds: the reader must drain while we write
  write_all(p.write.get(), data);
  p.write.reset();
  auto out = processes::join_reader(reader);
  EXPECT_EQ(out.bytes, data);
  EXPECT_FALSE(out.failure);
}

TEST(PipeReader, JoinedWhileTheWriterIsOpenButQuietEndsAtOnce) {
  platform::Pipe p;
  ASSERT_EQ(platform::make_pipe(p), 0);
  auto reader = processes::start_reader(std::move(p.read));
  write_all(p.write.get(), "waiting");
  std::this_thread::sleep_for(milliseconds(30));
  auto start = steady_clock::now();
  auto out = processes::join_reader(reader);
  EXPECT_LT(steady_clock::now() - start, milliseconds(500));
  EXPECT_EQ(out.bytes, "waiting");
}

// What is waiting when the stop flag is first seen is still taken.
TEST(PipeReader, StopDrainsWhatWasWaiting) {
  platform::Pipe p;
  ASSERT_EQ(platform::make_pipe(p), 0);
  std::string data(50000, 'q');
  write_all(p.write.get(), data);
  std::atomic<bool> stop{true};
  auto out = processes::drain_pipe(stop, std::move(p.read));
  EXPECT_EQ(out.bytes, data);
  EXPECT_FALSE(out.failure);
}

// A writer that never pauses cannot keep a stopped reader going.
TEST(PipeReader, StopEndsEvenWhileAWriterKeepsWriting) {
  platform::Pipe p;
  ASSERT_EQ(platform::make_pipe(p), 0);
  std::atomic<bool> done{false};
  int wfd = p.write.get();
  std::thread writer([&] {
    sigset_t pipe_set;  // the reader closes its end: EPIPE here, no signal for the tests
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    std::string chunk(4096, 'w');
    while (!done.load()) {
      if (::write(wfd, chunk.data(), chunk.size()) < 0) break;
    }
  });
  auto reader = processes::start_reader(std::move(p.read));
  std::this_thread::sleep_for(milliseconds(50));
  auto start = steady_clock::now();
  auto out = processes::join_reader(reader);
  EXPECT_LT(steady_clock::now() - start, seconds(2));
  EXPECT_GT(out.bytes.size(), 0u);
  done = true;
  writer.join();  // the read end is closed, so its next write fails at once
}

TEST(PipeReader, ReadFailureBecomesANote) {
  std::atomic<bool> stop{false};
  auto out = processes::drain_pipe(stop, platform::Fd(::dup(-1)));  // an invalid descriptor
  EXPECT_TRUE(out.failure);
  EXPECT_EQ(out.bytes, "");
}
