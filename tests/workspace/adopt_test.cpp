// Finding the one open session an open takes up again, and linking earlier sessions of a branch
// to the session that continues it.

#include "workspace/adopt.hpp"

#include <gtest/gtest.h>

#include "git/refs.hpp"
#include "locks/locks.hpp"
#include "workspace/liveness.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "workspace/session_store.hpp"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::git;
using test_support::write_file;

struct Host {
  TempDir dir;
  ScopedEnv env{"KORVEL_HOME", dir.path().string()};
  ScopedEnv timeout{"KORVEL_LOCK_TIMEOUT_SECONDS", "5"};

  // A record whose run root and clone exist on disk.
  Record make(const std::string& token, const std::string& branch = "feature",
              const std::string& identity = "example.com/acme/tool") const {
    Record r;
    r.token = token;
    r.identity = identity;
    r.alias = "tool";
    r.branch = branch;
    r.base = "main";
    r.run_root = dir.path() / "runs" / token;
    r.clone = r.run_root / "clone";
    r.worktree = r.run_root / "worktree";
    r.execution_checkout = "/src/tool";
    r.publication_checkout = "/src/tool";
    r.owner_pid = 7;
    fs::create_directories(r.clone);
    return r;
  }
  void store(const Record& r) const { ASSERT_TRUE(store_session_record(r).ok()); }
};

TEST(FindSessionToContinue, TakesTheOneMatchingOpenSessionWithItsRunLock) {
  Host host;
  host.store(host.make("s-1"));
  auto found = find_session_to_continue("example.com/acme/tool", std::string("feature"), "main", "/src/tool/");
  ASSERT_TRUE(found.ok()) << found.error().fmt();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->record.token, "s-1");
  EXPECT_TRUE((*found)->run_lock.held());
  // Held shared: a remover, which needs it exclusive, is kept out.
  auto remover = locks::try_lock("run:" + (*found)->record.run_root.string(), false);
  ASSERT_TRUE(remover.ok());
  EXPECT_FALSE(remover->has_value());
}

TEST(FindSessionToContinue, NothingUnlessExactlyOneUsableRecordMatches) {
  Host host;
  Record open = host.make("s-1");
  host.store(open);
  Record closed = host.make("s-2");
  closed.state = SessionState::Closed;
  host.store(closed);
  Record other_base = host.make("s-3");
  other_base.base = "develop";
  host.store(other_base);
  Record other_identity = host.make("s-4", "feature", "example.com/acme/other");
  host.store(other_identity);
  Record gone = host.make("s-5");
  fs::remove_all(gone.clone);
  host.store(gone);
  Record other_checkout = host.make("s-6");
  other_checkout.execution_checkout = "/src/tool-2";
  host.store(other_checkout);

  auto lone = find_session_to_continue("example.com/acme/tool", std::string("feature"), "main", "/src/tool");
  ASSERT_TRUE(lone.ok());
  ASSERT_TRUE(lone->has_value());
  EXPECT_EQ((*lone)->record.token, "s-1");
  (*lone)->run_lock.release();

  EXPECT_FALSE(find_session_to_continue("example.com/acme/tool", std::nullopt, "main", "/src/tool")->has_value());

  host.store(host.make("s-7"));  // a second match
  EXPECT_FALSE(
      find_session_to_continue("example.com/acme/tool", std::string("feature"), "main", "/src/tool")->has_value());
}

TEST(FindSessionToContinue, ARunRootSomeoneRemovesIsNotTakenUp) {
  Host host;
  Record r = host.make("s-1");
  host.store(r);
  auto remover = locks::try_lock("run:" + r.run_root.string(), false);
  ASSERT_TRUE(remover.ok() && remover->has_value());
  auto found = find_session_to_continue("example.com/acme/tool", std::string("feature"), "main", "/src/tool");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
}

TEST(MarkContinuedSessions, LinksEveryEarlierRecordWithoutARetry) {
  Host host;
  host.store(host.make("s-1"));
  Record linked = host.make("s-2");
  host.store(host.make("s-9"));
  linked.retried_by = "s-9";
  host.store(linked);
  Record closed = host.make("s-3");
  closed.state = SessionState::Closed;
  host.store(closed);
  host.store(host.make("s-4", "other"));
  host.store(host.make("s-5", "feature", "example.com/acme/other"));
  Record fresh = host.make("s-new");
  host.store(fresh);

  testing::internal::CaptureStderr();
  ASSERT_TRUE(mark_continued_sessions(fresh).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_session_record("s-1")->retried_by, std::optional<std::string>("s-new"));
  EXPECT_EQ(read_session_record("s-2")->retried_by, std::optional<std::string>("s-9"));
  EXPECT_EQ(read_session_record("s-3")->retried_by, std::optional<std::string>("s-new"));
  EXPECT_EQ(read_session_record("s-4")->retried_by, std::nullopt);
  EXPECT_EQ(read_session_record("s-5")->retried_by, std::nullopt);
  EXPECT_EQ(read_session_record("s-new")->retried_by, std::nullopt);
  EXPECT_EQ(read_session_record("s-9")->retried_by, std::optional<std::string>("s-new"));
}

TEST(MarkContinuedSessions, ARecordThatCannotBeMarkedIsAWarning) {
  Host host;
  host.store(host.make("s-1"));
  // The new session's own record is missing, so no link to it can be stored.
  Record fresh = host.make("s-new");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(mark_continued_sessions(fresh).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "korvel: warning: the session s-1 is not recorded as continued by s-new, so a report about \"feature\" "
            "cannot tell the two apart: invalid input: the session s-1 cannot record that s-new continued its branch: "
            "invalid input: no session \"s-new\" is open; `korvel session open` prints a token\n");
  EXPECT_EQ(read_session_record("s-1")->retried_by, std::nullopt);
}

// A session on disk as an open leaves it: a shared clone of a checkout with a worktree on the
// session's branch, and its record.
struct SessionOnDisk {
  test_support::RepoFixture repo;
  TempDir home{"korvel-home"};
  ScopedEnv env{"KORVEL_HOME", home.path().string()};
  ScopedEnv timeout{"KORVEL_LOCK_TIMEOUT_SECONDS", "5"};
  ScopedEnv git_env;
  Record record;

  SessionOnDisk() {
    for (const auto& [k, v] : test_support::hermetic_git_env()) git_env.set(k, v);
    const fs::path run_root = home.path() / "runs" / "s-0123456789ab";
    fs::create_directories(run_root);
    git(run_root, {"clone", "-q", "--shared", "--no-checkout", repo.work.string(), "clone"});
    git(run_root / "clone", {"worktree", "add", "-q", "-b", "feature", (run_root / "worktree").string(), "origin/main"});
    record.token = "s-0123456789ab";
    record.identity = "example.com/acme/tool";
    record.alias = "tool";
    record.branch = "feature";
    record.base = "main";
    record.run_root = run_root;
    record.clone = run_root / "clone";
    record.worktree = run_root / "worktree";
    record.execution_checkout = fs::canonical(repo.work);
    record.publication_checkout = record.execution_checkout;
    record.owner_pid = 999999;
    EXPECT_TRUE(store_session_record(record).ok());
  }
  std::string head() const {
    std::string out = git(record.worktree, {"rev-parse", "HEAD"});
    out.resize(40);
    return out;
  }
};

TEST(AdoptSession, ClaimsTheSessionForItsCallerWhateverItsRecordedOwner) {
  SessionOnDisk s;
  Record closed = s.record;
  closed.state = SessionState::Closed;
  ASSERT_TRUE(store_session_record(closed).ok());
  auto adopted = adopt_session(s.record.token, false);
  ASSERT_TRUE(adopted.ok()) << adopted.error().fmt();
  EXPECT_EQ(adopted->record.state, SessionState::Open);
  EXPECT_EQ(adopted->record.owner_pid, session_owner().pid);
  EXPECT_EQ(adopted->record.owner_started, session_owner().started);
  EXPECT_EQ(adopted->preserved, std::nullopt);
  EXPECT_EQ(adopted->stream.name, s.record.token);
  EXPECT_EQ(read_session_record(s.record.token)->owner_pid, session_owner().pid);
  // Its owner is now the live caller; that is not asked either.
  ASSERT_TRUE(owner_is_live(adopted->record.owner_pid, adopted->record.owner_started));
  EXPECT_TRUE(adopt_session(s.record.token, false).ok());
}

TEST(AdoptSession, KeepsUncommittedWorkAsAnIncompleteStep) {
  SessionOnDisk s;
  write_file(s.record.worktree / "left.txt", "half done\n");
  auto adopted = adopt_session(s.record.token, false);
  ASSERT_TRUE(adopted.ok()) << adopted.error().fmt();
  ASSERT_TRUE(adopted->preserved.has_value());
  EXPECT_EQ(*adopted->preserved, s.head());
  EXPECT_NE(git(s.record.worktree, {"log", "-1", "--format=%s"}).find("(incomplete step)"), std::string::npos);
  // The branch reached the execution checkout.
  EXPECT_EQ(git::resolve_commit(s.record.execution_checkout, "refs/heads/feature"), adopted->preserved);
}

TEST(AdoptSession, RecreatesTheWorktreeOnTheSessionsBranch) {
  SessionOnDisk s;
  fs::remove_all(s.record.worktree);
  auto adopted = adopt_session(s.record.token, false);
  ASSERT_TRUE(adopted.ok()) << adopted.error().fmt();
  EXPECT_EQ(git(s.record.worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature\n");
}

TEST(AdoptSession, AnUnfinishedMergeIsRefusedUnlessTolerated) {
  SessionOnDisk s;
  s.repo.commit("README.md", "main side\n", "main moves");
  git(s.record.clone, {"fetch", "-q", s.repo.work.string(), "main:refs/heads/other"});
  write_file(s.record.worktree / "README.md", "feature side\n");
  git(s.record.worktree, {"commit", "-q", "-am", "feature side"});
  test_support::git_result(s.record.worktree, {"merge", "-q", "other"});  // stops on the conflict

  auto refused = adopt_session(s.record.token, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::SyncConflict);
  EXPECT_NE(refused.error().message().find("then adopt it again with `korvel session adopt s-0123456789ab`"),
            std::string::npos)
      << refused.error().message();
  EXPECT_EQ(read_session_record(s.record.token)->owner_pid, 999999u);  // not claimed

  auto tolerated = adopt_session(s.record.token, true);
  ASSERT_TRUE(tolerated.ok()) << tolerated.error().fmt();
  EXPECT_TRUE(git::resolve_commit(s.record.worktree, "MERGE_HEAD").has_value());
}

TEST(AdoptSession, TheRefusalsOfAPlaceThatIsNotItsOwn) {
  SessionOnDisk s;
  {
    auto remover = locks::try_lock("run:" + s.record.run_root.string(), false);
    ASSERT_TRUE(remover.ok() && remover->has_value());
    auto occupied = adopt_session(s.record.token, false);
    ASSERT_FALSE(occupied.ok());
    EXPECT_EQ(occupied.error().message(),
              "session \"s-0123456789ab\" is occupied by another process (opened by pid 999999); wait for it or "
              "close the session");
  }
  // A closed slot session whose slot worktree went back to the pool.
  Record slotted = s.record;
  slotted.slot = 2;
  slotted.state = SessionState::Closed;
  ASSERT_TRUE(store_session_record(slotted).ok());
  git(s.record.worktree, {"checkout", "-q", "--detach"});
  auto returned = adopt_session(s.record.token, false);
  ASSERT_FALSE(returned.ok());
  EXPECT_EQ(returned.error().message(),
            "session \"s-0123456789ab\" closed and returned slot 2 of example.com/acme/tool, so there is no tree of its "
            "own to re-attach to; its branch \"feature\" was handed to " +
                s.record.execution_checkout.string() +
                ". Open a session pinned to that branch to continue it: `korvel session open tool --branch feature`");

  ASSERT_TRUE(store_session_record(s.record).ok());
  fs::remove_all(s.record.clone);
  auto reclaimed = adopt_session(s.record.token, false);
  ASSERT_FALSE(reclaimed.ok());
  EXPECT_EQ(reclaimed.error().message(),
            "session \"s-0123456789ab\" has been reclaimed: only the newest 3 abandoned sessions holding unpublished "
            "work are kept. Its branch \"feature\" was handed to " +
                s.record.execution_checkout.string() + " before it went.");
}

}  // namespace
}  // namespace korvel::workspace
