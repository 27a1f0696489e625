// Sessions under load through the built program: parallel opens against one small pool, and
// workers looping open, commit and close while a monitor reads every record.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/session_host.hpp"
#include "records/json.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::SessionHost;
using test_support::str;

// Every korvel child is bounded, so a hang fails the test instead of stopping the suite.
CmdResult bounded(const SessionHost& host, std::vector<std::string> args, int seconds = 60) {
  args.insert(args.begin(), {"timeout", "-k", "5", std::to_string(seconds), KORVEL_BINARY});
  return test_support::run(args, {}, host.env);
}

std::vector<std::string> open_args(const SessionHost& host, std::vector<std::string> more) {
  std::vector<std::string> args{"session", "open", host.work.string()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Commits one new file in a session's worktree; answers the commit.
std::string commit_file(const fs::path& worktree, const std::string& name) {
  test_support::write_file(worktree / name, name + "\n");
  test_support::git(worktree, {"add", name});
  test_support::git(worktree, {"commit", "-q", "-m", name});
  std::string sha = test_support::git(worktree, {"rev-parse", "HEAD"});
  sha.resize(40);
  return sha;
}

// Runs `n` opens at once and gives back their results.
std::vector<CmdResult> parallel_opens(const SessionHost& host, int n, const std::vector<std::string>& options) {
  std::vector<std::future<CmdResult>> running;
  for (int i = 0; i < n; ++i)
    running.push_back(std::async(std::launch::async, [&] { return bounded(host, open_args(host, options)); }));
  std::vector<CmdResult> out;
  for (auto& f : running) out.push_back(f.get());
  return out;
}

TEST(SessionLoad, ASmallPoolAdmitsExactlyItsSlotsAndItsOverflow) {
  SessionHost host;
  auto results = parallel_opens(host, 6, {"--pool", "2", "--overflow", "1"});
  int opened = 0, exhausted = 0;
  std::set<std::string> worktrees;
  for (const auto& r : results) {
    if (r.exit_code == 0) {
      ++opened;
      auto answer = records::parse_json(r.out);
      ASSERT_TRUE(answer.ok()) << r.out;
      worktrees.insert(str(*answer, "worktree"));
    } else {
      EXPECT_EQ(r.exit_code, 4) << r.err;
      EXPECT_NE(r.err.find("can be placed now"), std::string::npos) << r.err;
      ++exhausted;
    }
  }
  EXPECT_EQ(opened, 3);
  EXPECT_EQ(exhausted, 3);
  EXPECT_EQ(worktrees.size(), 3u);
}

TEST(SessionLoad, ParallelOpensOfOneBranchNameGetDistinctBranches) {
  SessionHost host;
  auto results = parallel_opens(host, 4, {"--branch-name", "fix"});
  std::set<std::string> branches;
  for (const auto& r : results) {
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto answer = records::parse_json(r.out);
    ASSERT_TRUE(answer.ok()) << r.out;
    branches.insert(str(*answer, "branch"));
  }
  EXPECT_EQ(branches, (std::set<std::string>{"fix", "fix-2", "fix-3", "fix-4"}));
}

// True when some reference of the repository carries the commit.
bool reachable_in(const fs::path& repo, const std::string& sha) {
  auto r = test_support::git_result(repo, {"for-each-ref", "--contains", sha, "--format=%(refname)"});
  return r.exit_code == 0 && !r.out.empty();
}

// Reads every record of the host; each must parse, and no two open ones share a run root.
struct Monitor {
  explicit Monitor(const SessionHost& h) : host(h) {}
  void sweep() {
    std::error_code ec;
    const fs::path dir = host.home.path() / "sessions";
    if (!fs::is_directory(dir, ec)) return;
    std::map<std::string, std::string> open_roots;  // run root -> token
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().extension() != ".json") continue;
      std::string text;
      try {
        text = test_support::read_file(e.path());
      } catch (...) {
        continue;
      }
      auto v = records::parse_json(text);
      if (!v.ok()) {
        failures.push_back("unparsable record " + e.path().string());
        continue;
      }
      if (str(*v, "state") != "open") continue;
      auto [it, fresh] = open_roots.emplace(str(*v, "run_root"), str(*v, "token"));
      if (!fresh) failures.push_back("run root " + it->first + " is shared by " + it->second + " and " + str(*v, "token"));
    }
  }
  const SessionHost& host;
  std::vector<std::string> failures;
};

TEST(SessionLoad, WorkersLoopingOpenCommitCloseLoseNothing) {
  SessionHost host;
  test_support::write_file(host.home.path() / "workspaces.yml", "version: 1\ndefault:\n  pool: 2\n  overflow: 1\n");
  constexpr int kWorkers = 6;
  constexpr int kRounds = 5;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> commits;  // token, commit
  std::vector<std::string> problems;
  std::atomic<bool> done{false};
  Monitor monitor(host);
  std::thread watcher([&] {
    while (!done) {
      monitor.sweep();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        auto r = bounded(host, open_args(host, {}));
        if (r.exit_code == 4) continue;  // the pool and its overflow are full right now
        if (r.exit_code != 0) {
          std::lock_guard lock(mu);
          problems.push_back("open: " + r.err);
          continue;
        }
        auto answer = records::parse_json(r.out);
        if (!answer.ok()) continue;
        const std::string token = str(*answer, "token");
        const fs::path worktree = str(*answer, "worktree");
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(round) + ".txt";
        const std::string sha = commit_file(worktree, name);
        {
          std::lock_guard lock(mu);
          commits.emplace_back(token, sha);
        }
        auto c = bounded(host, {"session", "close", token});
        if (c.exit_code != 0) {
          std::lock_guard lock(mu);
          problems.push_back("close " + token + ": " + c.err);
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  watcher.join();
  monitor.sweep();

  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_TRUE(monitor.failures.empty()) << monitor.failures.front();
  EXPECT_FALSE(commits.empty());
  for (const auto& [token, sha] : commits) {
    // Carried into the execution checkout, or kept in the clone the close reported as retained.
    bool reachable = reachable_in(host.work, sha);
    if (!reachable) {
      for (const auto& e : host.events(token)) {
        const records::Value* payload = e.find("payload");
        if (str(e, "kind") != "session-closed" || !payload || !payload->find("retained")) continue;
        reachable = reachable_in(str(*payload, "retained"), sha);
      }
    }
    EXPECT_TRUE(reachable) << token << " " << sha;
  }
}

// The same program killed at any point: `timeout -s KILL` ends the child after `ms` milliseconds.
CmdResult killed_after(const SessionHost& host, std::vector<std::string> args, int ms) {
  const std::string after = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  args.insert(args.begin(), {"timeout", "-s", "KILL", after, KORVEL_BINARY});
  return test_support::run(args, {}, host.env);
}

// Whether the origin, the execution checkout or any clone korvel keeps holds the commit on a ref.
bool reachable_anywhere(const SessionHost& host, const std::string& sha) {
  if (reachable_in(host.work, sha) || reachable_in(host.repo.origin, sha)) return true;
  std::error_code ec;
  const fs::path workspaces = host.home.path() / "workspaces";
  for (fs::recursive_directory_iterator it(workspaces, ec), end; !ec && it != end; it.increment(ec)) {
    if (it.depth() > 4) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename() == "clone" && reachable_in(it->path(), sha)) return true;
  }
  return false;
}

// Sessions opened, committed in and closed by three workers while a fourth prunes the pool and
// sweeps, with closes, prunes and sweeps killed part-way at varied moments: every commit made
// is still on some ref afterwards.
TEST(SessionLoad, KilledClosesPrunesAndSweepsLoseNoCommit) {
  SessionHost host;
  test_support::write_file(host.home.path() / "workspaces.yml", "version: 1\ndefault:\n  pool: 2\n  overflow: 2\n");
  constexpr int kWorkers = 3;
  constexpr int kRounds = 4;
  std::mutex mu;
  std::vector<std::string> commits;
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        auto r = bounded(host, open_args(host, {}));
        if (r.exit_code != 0) continue;
        auto answer = records::parse_json(r.out);
        if (!answer.ok()) continue;
        const std::string token = str(*answer, "token");
        const fs::path worktree = str(*answer, "worktree");
        const std::string name = "k" + std::to_string(w) + "-" + std::to_string(round) + ".txt";
        const std::string sha = commit_file(worktree, name);
        {
          std::lock_guard lock(mu);
          commits.push_back(sha);
        }
        // Every other close is killed somewhere between its start and its end.
        if ((w + round) % 2 == 0) killed_after(host, {"session", "close", token}, 40 + (w * 97 + round * 61) % 400);
        else bounded(host, {"session", "close", token});
      }
    });
  }
  std::thread keeper([&] {
    for (int i = 0; !done; ++i) {
      const int ms = 30 + (i * 83) % 500;
      if (i % 2 == 0) killed_after(host, {"pool", "prune", host.work.string()}, ms);
      else killed_after(host, {"sweep", "--min-age-hours", "0"}, ms);
    }
  });
  for (auto& t : workers) t.join();
  done = true;
  keeper.join();
  // Once nothing is killed any more, a prune and a sweep run to their end as well.
  bounded(host, {"pool", "prune", host.work.string()});
  bounded(host, {"sweep", "--min-age-hours", "0"});

  EXPECT_FALSE(commits.empty());
  for (const auto& sha : commits) EXPECT_TRUE(reachable_anywhere(host, sha)) << sha;
}

}  // namespace
}  // namespace korvel::app
