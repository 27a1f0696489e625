// Many processes append to one stream at once while followers read it; some writers are killed,
// some die holding the lock after writing half a record. Afterwards every line is a record of its
// own line number, every torn tail was healed once with its note, every acknowledged append is
// there, and every follower printed exactly the final stream.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "app/events_handler.hpp"
#include "journal/journal_record.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

extern char** environ;

namespace korvel::stream {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::ScopedEnv;

constexpr const char* kToken = "s-00000000load";

struct Child {
  pid_t pid = -1;
  std::filesystem::path out, err;
  int status = -1;
  bool waited = false;
};

Child spawn_appender(const TempDir& dir, const std::string& writer, const std::string& count) {
  Child c;
  c.out = dir / ("out-" + writer);
  c.err = dir / ("err-" + writer);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string tool = std::string(KORVEL_TEST_TOOLS_DIR) + "/journal_appender";
  std::vector<std::string> args{tool, kToken, writer, count};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&c.pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << "cannot start " << tool;
  return c;
}

// Waits for every child until the deadline, then kills whatever is left.
void wait_all(std::vector<Child*>& children, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    bool left = false;
    for (auto* c : children) {
      if (c->waited || c->pid < 0) continue;
      pid_t r = waitpid(c->pid, &c->status, WNOHANG);
      if (r == c->pid) c->waited = true;
      else left = true;
    }
    if (!left) return;
    if (std::chrono::steady_clock::now() > deadline) {
      for (auto* c : children)
        if (!c->waited && c->pid > 0) {
          kill(c->pid, SIGKILL);
          waitpid(c->pid, &c->status, 0);
          c->waited = true;
        }
      ADD_FAILURE() << "appenders did not finish in time";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(JournalLoad, ConcurrentAppendsKillsAndTornWritesWithFollowers) {
  TempDir home;
  ScopedEnv env("KORVEL_HOME", home.path().string());
  const auto stream_file = home / "streams" / (std::string(kToken) + ".ndjson");
  constexpr int kWriters = 16;
  constexpr int kEach = 200;
  constexpr int kTorn = 4;
  const std::vector<int> killed{3, 8, 13};

  // The stream must exist before the followers open it.
  Child first = spawn_appender(home, "seed", "1");
  std::vector<Child*> seed{&first};
  wait_all(seed, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(first.status) && WEXITSTATUS(first.status) == 0) << read_file(first.err);

  std::atomic<bool> done{false};
  constexpr int kFollowers = 3;
  // Every output file exists before the first follower starts: a follower never reads a vector
  // that is still growing (a reallocation under it would hand it a freed pointer).
  std::vector<std::FILE*> outs(kFollowers);
  for (auto*& out : outs) {
    out = std::tmpfile();
    ASSERT_NE(out, nullptr);
  }
  std::vector<std::thread> followers;
  std::vector<Result<std::uint8_t>> follow_results(kFollowers, Result<std::uint8_t>(std::uint8_t{255}));
  // A failed assertion below leaves the test early: the followers are stopped and joined first.
  struct StopFollowers {
    std::atomic<bool>& done;
    std::vector<std::thread>& threads;
    ~StopFollowers() {
      done = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } stop_followers{done, followers};
  for (int f = 0; f < kFollowers; ++f) {
    followers.emplace_back([&, f, out = outs[f]] {
      follow_results[f] = app::print_events({kToken, true, std::nullopt}, [&] { return done.load(); }, out);
    });
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  std::vector<Child> writers(kWriters);
  for (int w = 0; w < kWriters; ++w) writers[w] = spawn_appender(home, "w" + std::to_string(w), std::to_string(kEach));
  std::vector<Child> torn(kTorn);
  for (int t = 0; t < kTorn; ++t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    torn[t] = spawn_appender(home, "t" + std::to_string(t), "torn");
  }
  // Kill some writers once they have acknowledged part of their work.
  for (int k : killed) {
    while (std::chrono::steady_clock::now() < deadline &&
           split_lines(read_file(writers[k].out)).size() < static_cast<std::size_t>(kEach / 4))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kill(writers[k].pid, SIGKILL);
  }
  std::vector<Child*> all;
  for (auto& c : writers) all.push_back(&c);
  for (auto& c : torn) all.push_back(&c);
  wait_all(all, deadline);

  // One last append heals whatever a torn writer left at the end.
  Child last = spawn_appender(home, "last", "1");
  std::vector<Child*> final_one{&last};
  wait_all(final_one, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(last.status) && WEXITSTATUS(last.status) == 0) << read_file(last.err);

  done = true;
  for (auto& t : followers) t.join();

  // Every line parses and carries its own line number.
  const std::string text = read_file(stream_file);
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  const auto lines = split_lines(text);
  std::map<std::pair<std::string, long>, std::uint64_t> stored;  // (writer, i) -> seq
  for (std::size_t n = 0; n < lines.size(); ++n) {
    auto r = journal::read_record(lines[n]);
    ASSERT_TRUE(r.ok()) << "line " << n + 1 << ": " << lines[n];
    ASSERT_EQ(r->seq, n + 1);
    auto key = std::make_pair(r->payload.find("writer")->as_string(),
                              static_cast<long>(r->payload.find("i")->as_uint()));
    EXPECT_TRUE(stored.emplace(key, r->seq).second) << "stored twice: " << key.first << " " << key.second;
  }

  // Every acknowledged append is stored under the number it was given.
  std::size_t acknowledged = 0;
  std::vector<Child*> ackers{&first, &last};
  for (auto& c : writers) ackers.push_back(&c);
  for (auto* c : ackers) {
    for (const auto& ack : split_lines(read_file(c->out))) {
      std::istringstream in(ack);
      std::string ok, writer;
      std::uint64_t seq = 0;
      long i = -1;
      in >> ok >> seq >> writer >> i;
      ASSERT_EQ(ok, "ok") << ack;
      auto it = stored.find({writer, i});
      ASSERT_NE(it, stored.end()) << "acknowledged but missing: " << ack;
      EXPECT_EQ(it->second, seq) << ack;
      ++acknowledged;
    }
  }
  EXPECT_LE(acknowledged, lines.size());
  EXPECT_LE(lines.size(), acknowledged + killed.size());  // at most one unacknowledged per killed writer

  for (int w = 0; w < kWriters; ++w) {
    if (std::find(killed.begin(), killed.end(), w) != killed.end()) continue;
    EXPECT_TRUE(WIFEXITED(writers[w].status) && WEXITSTATUS(writers[w].status) == 0) << read_file(writers[w].err);
    EXPECT_EQ(split_lines(read_file(writers[w].out)).size(), static_cast<std::size_t>(kEach));
  }
  for (auto& t : torn) EXPECT_TRUE(WIFSIGNALED(t.status) && WTERMSIG(t.status) == SIGKILL);

  // Each torn tail was healed exactly once, with its note.
  const std::regex note("tolvane: healed a torn record of ([0-9]+) bytes at byte ([0-9]+) of (.*)");
  std::size_t notes = 0;
  std::vector<Child*> everyone = all;
  everyone.push_back(&last);
  for (auto* c : everyone) {
    for (const auto& l : split_lines(read_file(c->err))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, note)) << l;
      EXPECT_EQ(m[3].str(), stream_file.string());
      EXPECT_GT(std::stoull(m[1].str()), 0u);
      ++notes;
    }
  }
  EXPECT_EQ(notes, static_cast<std::size_t>(kTorn));

  // Followers printed exactly the final stream: no torn bytes, nothing twice, nothing lost.
  for (int f = 0; f < kFollowers; ++f) {
    ASSERT_TRUE(follow_results[f].ok()) << follow_results[f].error().fmt();
    std::fflush(outs[f]);
    std::rewind(outs[f]);
    std::string printed;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, outs[f])) > 0;) printed.append(buf, n);
    std::fclose(outs[f]);
    EXPECT_EQ(printed, text) << "follower " << f;
  }
}

}  // namespace
}  // namespace korvel::stream
