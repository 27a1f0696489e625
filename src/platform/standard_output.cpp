/*
 * Swaps stdout for a stdio stream whose write callback sends the bytes to descriptor 1 and records
 * the errno of the first failure. The record is one atomic that changes only while it is 0, so
 * later errors do not replace it. A flush pushes buffered bytes through the callback before the
 * record is read.
 */
#include "platform/standard_output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace korvel::platform {

namespace {

std::atomic<int> first_failure{0};

ssize_t write_out(void*, const char* data, size_t size) {
  size_t done = 0;
  // write may take only part of the data: if 4 of 10 bytes go out, done is 4 and the next turn
  // sends the other 6.
  while (done < size) {
    ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    int expected = 0;
    first_failure.compare_exchange_strong(expected, errno);
    return -1;
  }
  return static_cast<ssize_t>(size);
}

}  // namespace

void watch_standard_output() {
  cookie_io_functions_t io{};
  io.write = write_out;
  std::FILE* watched = ::fopencookie(nullptr, "w", io);
  if (!watched) return;  // the plain stream stays, unwatched
  // Bytes already buffered in the old stream must go out before the pointer is replaced, or they
  // could come out after newer ones.
  std::fflush(stdout);
  ::setvbuf(watched, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
  stdout = watched;
}

int flush_standard_output() {
  if (std::fflush(stdout) != 0 && first_failure.load() == 0) {
    int expected = 0;
    first_failure.compare_exchange_strong(expected, errno ? errno : EIO);
  }
  return first_failure.load();
}

int standard_output_error() { return first_failure.load(); }

void end_by_broken_pipe() {
  std::fflush(stderr);
  // A handler, an ignored signal or a blocked one would let raise return without ending the
  // process, so the default action and the mask are restored first.
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &pipe_set, nullptr);
  ::raise(SIGPIPE);
  ::_exit(128 + SIGPIPE);
}

}  // namespace korvel::platform
