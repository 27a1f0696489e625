// The fetch and retention locks in a repository's common git directory, held by another process.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "git/driver.hpp"
#include "git/git_env.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/worktrees.hpp"
#include "locks/locks.hpp"
#include "support/fixtures.hpp"

namespace korvel::git {
namespace {

using git_test::Child;
using git_test::FakeGit;
using git_test::ScopedEnv;
using test_support::git;
using test_support::read_file;
using test_support::RepoFixture;
using test_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RepositoryLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    git_test::hermetic_process_env();
    // Gives origin a main branch to fetch and leaves refs/remotes/origin/main at the local head,
    // which the fetches and the tracking-reference case below rely on.
    git(repo.work, {"push", "-q", "origin", "main"});
  }

  // Starts a process that holds korvel-{which}.lock of `dir` for `ms` milliseconds and waits
  // (bounded) until it holds it.
  std::unique_ptr<Child> hold(const fs::path& dir, const std::string& which, long ms) {
    // The counter gives each holder its own marker file. With a reused name, the marker left by an
    // earlier holder would end the wait before the new process had the lock.
    fs::path ready = repo.dir / ("ready-" + std::to_string(++holders_));
    auto child = std::make_unique<Child>(
        std::vector<std::string>{git_test::tool("git_layer_driver").string(), (repo.dir / "holder.out").string(), "hold",
                                 dir.string(), which, ready.string(), std::to_string(ms)},
        git_test::EnvOverrides{});
    // EXPECT, not ASSERT: a gtest ASSERT returns void and would not compile in a function that
    // returns a value. The child is handed back even when the wait failed.
    EXPECT_TRUE(git_test::wait_for_file(ready, 10s)) << "the holder never got the lock";
    return child;
  }

  // fs::canonical needs the .git directory to exist, but the lock file need not, since its name is
  // appended afterwards.
  fs::path lock_file(const std::string& which) const {
    return fs::canonical(repo.work / ".git") / ("korvel-" + which + ".lock");
  }

  // The 0.5s is fixed in the text, so a test that compares against it must set
  // KORVEL_LOCK_TIMEOUT_SECONDS to 0.5 first.
  static std::string timeout_text(const fs::path& lock, long owner) {
    return "timed out after 0.5s waiting for " + lock.string() + "; owner: pid=" + std::to_string(owner) +
           " (raise KORVEL_LOCK_TIMEOUT_SECONDS if this wait is legitimate)";
  }

  RepoFixture repo;
  int holders_ = 0;
};

TEST_F(RepositoryLocks, AHeldLockMakesTheOtherProcessWaitThenTimeOutNamingTheOwner) {
  git(repo.work, {"branch", "side"});
  ASSERT_TRUE(add_worktree(repo.work, repo.dir / "linked", "side").ok());
  std::string head = repo.head();
  struct Case {
    const char* name;
    const char* lock;
    fs::path dir;  // where the operation runs: the lock is the common directory's either way
    std::function<Result<void>(const fs::path&)> op;
  };
  // The operations return results with different value types. This drops the value and keeps the
  // error, so that they fit the one std::function signature.
  auto discard = [](auto r) -> Result<void> {
    if (!r.ok()) return r.error();
    return ok();
  };
  const Case cases[] = {
      {"fetch origin", "fetch", repo.work, [](const fs::path& d) { return fetch_origin_locked(d); }},
      {"fetch a branch", "fetch", repo.work, [&](const fs::path& d) { return discard(fetch_branch_locked(d, "main")); }},
      {"fetch a branch in a linked worktree", "fetch", repo.dir / "linked",
       [&](const fs::path& d) { return discard(fetch_branch_locked(d, "main")); }},
      {"fetch an object", "fetch", repo.work, [&](const fs::path& d) { return discard(fetch_into_locked(d, head)); }},
      {"pin object retention", "retention", repo.work, [](const fs::path& d) { return pin_object_retention(d); }},
      // A fetch meanwhile would find the reference moved under it.
      {"move a remote-tracking reference", "fetch", repo.work,
       [&](const fs::path& d) {
         return discard(update_tracking_ref_locked(d, "update by push", "refs/remotes/origin/main", head, head));
       }},
  };
  ScopedEnv limit("KORVEL_LOCK_TIMEOUT_SECONDS", "0.5");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Twenty seconds is far beyond both the 0.5 s limit and the 3 s bound, so the lock does not
    // come free by itself during a case. The holder locks through repo.work even when the
    // operation runs in the linked worktree.
    auto holder = hold(repo.work, c.lock, 20000);
    auto start = std::chrono::steady_clock::now();
    Result<void> r = c.op(c.dir);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), timeout_text(lock_file(c.lock), holder->pid()));
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 3.0);
    // Five of the six cases use the fetch lock, and the next holder could not get it while this
    // one lives.
    holder->kill();
  }
  // Nothing ran under a lock that was not obtained.
  EXPECT_FALSE(fs::exists(repo.work / ".git/FETCH_HEAD"));
  EXPECT_FALSE(fs::exists(repo.work / ".git/worktrees/linked/FETCH_HEAD"));
  // git config exits with 1 when the key is not set, which shows that gc.pruneExpire was not
  // written.
  EXPECT_EQ(test_support::git_result(repo.work, {"config", "gc.pruneExpire"}).exit_code, 1);
}

TEST_F(RepositoryLocks, TheTwoLocksAndUnlockedFetchesAreIndependent) {
  ScopedEnv limit("KORVEL_LOCK_TIMEOUT_SECONDS", "0.5");
  auto holder = hold(repo.work, "fetch", 20000);
  // Retention is its own lock; fetches from a local path take none.
  EXPECT_TRUE(pin_object_retention(repo.work).ok());
  RepoFixture other(false);
  git(other.work, {"branch", "from-other"});
  auto fetched = fetch_branch_from_path(repo.work, other.work, "from-other");
  ASSERT_TRUE(fetched.ok()) << fetched.error().fmt();
  EXPECT_TRUE(*fetched);
  EXPECT_TRUE(ref_exists(repo.work, "refs/heads/from-other"));
}

TEST_F(RepositoryLocks, TheWaiterProceedsOnceTheHolderReleases) {
  ScopedEnv limit("KORVEL_LOCK_TIMEOUT_SECONDS", "20");
  auto holder = hold(repo.work, "fetch", 700);
  // The holder's 700 ms are already running when the clock starts, so the wait measured is
  // shorter. The lower bound of 0.3 s allows for that.
  auto start = std::chrono::steady_clock::now();
  auto r = fetch_branch_locked(repo.work, "main");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_TRUE(*r);
  EXPECT_GE(took, 0.3);  // it did wait for the holder
  EXPECT_LT(took, 10.0);
  // Exit code 0 means that the holder ran to its own end and was not killed.
  EXPECT_EQ(holder->wait(10s), 0);
  // The lock file stays and names the last holder.
  EXPECT_EQ(read_file(lock_file("fetch")), "pid=" + std::to_string(::getpid()));
}

TEST_F(RepositoryLocks, AKilledHolderDoesNotBlockTheWaiter) {
  ScopedEnv limit("KORVEL_LOCK_TIMEOUT_SECONDS", "20");
  for (const char* which : {"fetch", "retention"}) {
    SCOPED_TRACE(which);
    // Ten minutes outlasts the 20 s limit, so a success within 5 s has to come from the kill.
    auto holder = hold(repo.work, which, 600000);
    Child* h = holder.get();
    // std::launch::async is needed: a deferred task would first run at killer.wait(), after the
    // locked call had already timed out. The thread uses the raw pointer, so holder has to outlive
    // it; killer is declared later and its future blocks on destruction.
    auto killer = std::async(std::launch::async, [h] {
      std::this_thread::sleep_for(300ms);
      h->kill();
    });
    auto start = std::chrono::steady_clock::now();
    Result<void> r = std::string(which) == "fetch" ? fetch_origin_locked(repo.work) : pin_object_retention(repo.work);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    killer.wait();
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    EXPECT_GE(took, 0.2);
    EXPECT_LT(took, 5.0);
  }
}

TEST_F(RepositoryLocks, TwoProcessesFetchingIntoWorktreesOfOneRepositoryNeverOverlap) {
  git(repo.work, {"branch", "side"});
  ASSERT_TRUE(add_worktree(repo.work, repo.dir / "linked", "side").ok());
  FakeGit fake;
  // Each fetch lasts a while, so that two unserialised fetches would surely overlap.
  auto env = fake.env({{"FAKE_GIT_ONLY", "fetch"}, {"FAKE_GIT_SLEEP", "0.4"}, {"KORVEL_LOCK_TIMEOUT_SECONDS", "20"}});
  auto run = [&](const fs::path& dir, const std::string& out) {
    return std::make_unique<Child>(std::vector<std::string>{git_test::tool("git_layer_driver").string(),
                                                            (fake.dir() / out).string(), "fetch-branch-locked",
                                                            dir.string(), "main"},
                                   env);
  };
  auto a = run(repo.work, "a.out");
  // The linked worktree has its own git directory, so the two fetches exclude each other only if
  // the lock lies in the common one.
  auto b = run(repo.dir / "linked", "b.out");
  ASSERT_EQ(a->wait(20s), 0);
  ASSERT_EQ(b->wait(20s), 0);
  EXPECT_EQ(git_test::read_values(fake.dir() / "a.out")["answer"], "1");
  EXPECT_EQ(git_test::read_values(fake.dir() / "b.out")["answer"], "1");
  auto fetches = fake.calls_of("fetch");
  ASSERT_EQ(fetches.size(), 2u);
  for (const auto& f : fetches) {
    EXPECT_EQ(f.line(), "fetch --no-auto-maintenance --no-recurse-submodules --no-tags --refmap= origin refs/heads/main");
    // A zero end time would make the overlap check below pass without meaning, because 0 is not
    // later than the second start.
    ASSERT_NE(f.end_ns, 0);
  }
  // Either process may win the lock, so the records are ordered by start time. With the 0.4 s
  // sleep, a first fetch running from 0 to 0.4 s requires the second to start at 0.4 s or later.
  const auto& first = fetches[0].start_ns < fetches[1].start_ns ? fetches[0] : fetches[1];
  const auto& second = fetches[0].start_ns < fetches[1].start_ns ? fetches[1] : fetches[0];
  EXPECT_LE(first.end_ns, second.start_ns) << "the two fetches ran at the same time";
}

TEST_F(RepositoryLocks, ALockedRunThatFailsReleasesItsLock) {
  ScopedEnv limit("KORVEL_LOCK_TIMEOUT_SECONDS", "0.5");
  // Nothing exists at this path, so git fetch itself fails with exit code 128, at a point where
  // the lock is already held.
  git(repo.work, {"remote", "set-url", "origin", (repo.dir / "unreachable").string()});
  auto r = fetch_origin_locked(repo.work);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("git fetch origin --prune failed (exit 128): ", 0), 0u) << r.error().message();
  EXPECT_TRUE(locks::acquire_at(lock_file("fetch")).ok());

  // Configuration that cannot be written: gc.auto fails, gc.pruneExpire is never tried.
  write_file(repo.work / ".git/config.lock", "");
  // git creates config.lock exclusively before it rewrites the config, so the empty file is enough
  // to block writes. Reads need no lock.
  auto p = pin_object_retention(repo.work);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message().rfind("git config gc.auto 0 failed (exit ", 0), 0u) << p.error().message();
  fs::remove(repo.work / ".git/config.lock");
  EXPECT_EQ(test_support::git_result(repo.work, {"config", "gc.pruneExpire"}).exit_code, 1);
  EXPECT_TRUE(locks::acquire_at(lock_file("retention")).ok());
  // A directory that is no repository fails before any lock is taken.
  auto outside = fetch_origin_locked(repo.dir.path());
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message().rfind("git rev-parse --git-common-dir failed (exit 128): ", 0), 0u)
      << outside.error().message();
  EXPECT_FALSE(fs::exists(repo.dir / "korvel-fetch.lock"));
}

}  // namespace
}  // namespace korvel::git
