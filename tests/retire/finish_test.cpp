// Finishing a retirement: sessions closed, run roots removed only when git vouches that nothing
// is lost, slots returned only when their worktree holds nothing, one branch-retired event.

#include <gtest/gtest.h>

#include <functional>

#include "locks/locks.hpp"
#include "retire/finish.hpp"
#include "retire/retire_report.hpp"
#include "retire/retire_world.hpp"
#include "support/scoped_env.hpp"
#include "workspace/leftover_work.hpp"
#include "workspace/liveness.hpp"
#include "workspace/session_store.hpp"

namespace korvel::retire::testing {
namespace {

using test_support::read_file;

// Each test lays out workspaces on disk, then calls finish with the records as they were at that
// moment. Changing the stored record in between plays a session that moved on after it was judged.
class FinishTest : public RetireWorld {
 protected:
  // A dead session's run root whose branch landed: its worktree is detached at the landed tip
  // and the clone's branch is gone, as retiring the branch leaves it.
  workspace::Record landed_run(const std::string& token) {
    auto r = world.lay_out(token, "feature");
    write_file(r.worktree / "work.txt", token + "\n");
    git(r.worktree, {"add", "-A"});
    git(r.worktree, {"commit", "-q", "-m", "work"});
    tip = trimmed(git(r.worktree, {"rev-parse", "HEAD"}));
    // Pushing to the origin's main is what makes the work landed, so that removing the run root
    // loses no commit.
    git(r.worktree, {"push", "-q", "origin", "HEAD:main"});
    // Git will not delete a branch that a worktree has checked out, so HEAD is detached first.
    git(r.worktree, {"checkout", "-q", "--detach"});
    git(r.clone, {"branch", "-q", "-D", "feature"});
    // Aging comes after all the writes, so the session ends the set-up looking idle for 48 hours.
    age(r.token);
    return r;
  }

  // Idle past the age floor, as a crashed agent leaves its session.
  void age(const std::string& token) { test_support::age_session(world.home.path(), token, std::chrono::hours(48)); }

  // The tip is the one left by the latest landed_run call, and is empty in tests that lay out no
  // run.
  AnyRetirement verdict() const {
    AnyRetirement v;
    v.klass = RetirementClass::Retirable;
    v.identity = test_support::kWorldIdentity;
    v.branch = "feature";
    v.tip = tip;
    v.base = "main";
    return v;
  }

  // Takes a new census on each call and passes the workspaces through as given. The failed list
  // holds failures met before finishing, which the report must keep ahead of its own.
  RetirementReport finish(BranchWorkspaces w, std::vector<FailedHolder> failed = {}) {
    auto c = census(CensusReach::Fetch);
    EXPECT_TRUE(c.ok());
    return finish_retirement(*c, "feature", verdict(), std::move(w), {{HolderKind::Checkout, "/w"}},
                             std::move(failed), RetirementMode::Retire, RetirementTrigger::Verb);
  }

  std::string branch_stream() const {
    return read_file(world.home.path() / "streams" /
                     (branch_stream_name(test_support::kWorldIdentity, "feature") + ".ndjson"));
  }

  std::string tip;
};

TEST_F(FinishTest, ALandedRunRootIsRemovedAndItsSessionClosed) {
  auto r = landed_run("s-00000000000a");
  // The three lists are session records, run roots to remove and slots to return. They are handled
  // separately, so a run root can be given without a session and the other way round.
  auto report = finish(BranchWorkspaces{{r}, {r.run_root}, {}});
  EXPECT_EQ(report.outcome, RetirementOutcome::Retired);
  EXPECT_TRUE(report.failed.empty()) << report.failed[0].error;
  EXPECT_EQ(report.run_roots_removed, (std::vector<std::string>{r.run_root.string()}));
  EXPECT_EQ(report.sessions_closed, (std::vector<std::string>{r.token}));
  EXPECT_FALSE(fs::exists(r.run_root));
  // The record lives outside the run root, so it can still be read, now closed, after the
  // directory is gone.
  EXPECT_EQ(world.read(r.token).state, workspace::SessionState::Closed);
  EXPECT_NE(read_file(world.home.path() / "streams" / (r.token + ".ndjson")).find("session-closed"),
            std::string::npos);
  const std::string events = branch_stream();
  EXPECT_NE(events.find("branch-retired"), std::string::npos);
  // A complete retirement is recorded as progress; one with failures is recorded as a blocker, as
  // the test of failures below shows.
  EXPECT_NE(events.find("\"significance\":\"progress\""), std::string::npos);
  EXPECT_NE(events.find(r.run_root.string()), std::string::npos);
  EXPECT_EQ(report.verdict, verdict());
}

TEST_F(FinishTest, ARunRootHoldingWorkGitCanSeeStays) {
  // Each case adds one thing to a run that would otherwise be removed, so a run root that stays
  // can be put down to that thing alone.
  struct Case {
    const char* name;
    std::function<void(const workspace::Record&)> leave;
  };
  const std::vector<Case> cases{
      {"untracked file", [](const workspace::Record& r) { write_file(r.worktree / "new.txt", "new\n"); }},
      {"tracked edit", [](const workspace::Record& r) { write_file(r.worktree / "work.txt", "changed\n"); }},
      {"stash",
       [](const workspace::Record& r) {
         // Stashing restores the worktree, so only the stash entry still holds the edit and a
         // check of file status alone would miss it.
         write_file(r.worktree / "work.txt", "stashed\n");
         git(r.worktree, {"stash", "-q"});
       }},
      {"unpushed branch",
       [](const workspace::Record& r) {
         git(r.worktree, {"checkout", "-q", "-b", "side"});
         write_file(r.worktree / "side.txt", "side\n");
         git(r.worktree, {"add", "-A"});
         git(r.worktree, {"commit", "-q", "-m", "side"});
         // Leaving the side branch makes the worktree clean again; the commit is then reachable
         // only from a local branch that was never pushed.
         git(r.worktree, {"checkout", "-q", "--detach", "main"});
       }},
      {"detached commit",
       [](const workspace::Record& r) {
         // No branch names this commit, only the worktree's detached HEAD, so looking at branches
         // alone would lose it.
         write_file(r.worktree / "loose.txt", "loose\n");
         git(r.worktree, {"add", "-A"});
         git(r.worktree, {"commit", "-q", "-m", "loose"});
       }},
      {"merge in progress",
       [](const workspace::Record& r) {
         const std::string head = trimmed(git(r.worktree, {"rev-parse", "HEAD"}));
         // Writing MERGE_HEAD into the worktree's own git directory is enough for git to see a
         // merge under way, with no file changed.
         write_file(r.clone / ".git" / "worktrees" / "worktree" / "MERGE_HEAD", head + "\n");
       }},
      {"damaged clone", [](const workspace::Record& r) { write_file(r.clone / ".git" / "HEAD", "garbage\n"); }},
      {"orphan worktree",
       [](const workspace::Record& r) {
         // A second repository beside the clone: checking the clone alone would not find it, yet
         // removing the run root would delete it.
         fs::create_directories(r.run_root / "other");
         git(r.run_root / "other", {"init", "-q"});
       }},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    char token[] = "s-00000000000x";
    // Index 13 is the final x of the token, so the eight cases get tokens ending in 0 to 7 and do
    // not share a session. The array is a writable copy of the literal.
    token[13] = static_cast<char>('0' + n++);
    auto r = landed_run(token);
    k.leave(r);
    // Aged again because the case has just worked in the run, and recent use must not be the
    // reason it stays.
    age(r.token);
    auto report = finish(BranchWorkspaces{{r}, {r.run_root}, {}});
    EXPECT_TRUE(fs::exists(r.run_root));
    EXPECT_TRUE(report.run_roots_removed.empty());
    // Keeping a run root that holds work is an expected result, not a failure, so the retirement
    // still counts as complete.
    EXPECT_TRUE(report.failed.empty());
    EXPECT_EQ(report.outcome, RetirementOutcome::Retired);
  }
}

TEST_F(FinishTest, ARunRootWithoutARepositoryIsRemoved) {
  // No clone and no session record, only logs: with no repository inside, there is no work for git
  // to vouch for and the directory can go.
  fs::path run = family() / "runs" / "bare-dirs";
  fs::create_directories(run / "gate-logs" / "1");
  write_file(run / "gate-logs" / "1" / "gate-0001.log", "log\n");
  auto report = finish(BranchWorkspaces{{}, {run}, {}});
  EXPECT_EQ(report.run_roots_removed, (std::vector<std::string>{run.string()}));
  EXPECT_FALSE(fs::exists(run));
}

TEST_F(FinishTest, FailuresInOrderWithTheirTexts) {
  // The test itself holds the session lock, so closing that session can only time out; the short
  // limit keeps the wait to a fifth of a second.
  test_support::ScopedEnv timeout("KORVEL_LOCK_TIMEOUT_SECONDS", "0.2");
  auto r = landed_run("s-00000000000a");
  auto slotted = world.record("s-00000000000b", "feature", 4);
  world.store(slotted);
  age(slotted.token);
  auto run_lock = locks::try_lock("run:" + r.run_root.string(), false);
  ASSERT_TRUE(run_lock.ok() && *run_lock);
  auto session_lock = workspace::lock_session(slotted.token);
  ASSERT_TRUE(session_lock.ok());
  // The root directory has no parent that could be a pool, which makes returning it as a slot
  // fail.
  auto report = finish(BranchWorkspaces{{r, slotted}, {r.run_root}, {fs::path("/")}},
                       {{HolderKind::Origin, "o", "given"}});
  // The order is fixed: the failure handed in, then sessions, run roots and slots. One step
  // failing does not stop the later ones.
  ASSERT_EQ(report.failed.size(), 4u);
  EXPECT_EQ(report.failed[0], (FailedHolder{HolderKind::Origin, "o", "given"}));
  EXPECT_EQ(report.failed[1].kind, HolderKind::Slot);
  EXPECT_EQ(report.failed[1].location, slotted.run_root.string());
  EXPECT_TRUE(report.failed[1].error.starts_with("its session record s-00000000000b could not be closed: "))
      << report.failed[1].error;
  EXPECT_EQ(report.failed[2], (FailedHolder{HolderKind::RunClone, r.run_root.string(),
                                            "a command is working in it right now"}));
  EXPECT_EQ(report.failed[3], (FailedHolder{HolderKind::Slot, "/", "/ has no pool above it"}));
  EXPECT_TRUE(fs::exists(r.run_root));
  // The first session is closed although its run root is locked and stays, since the two steps
  // fail independently here.
  EXPECT_EQ(report.sessions_closed, (std::vector<std::string>{r.token}));
  EXPECT_EQ(report.outcome, RetirementOutcome::Incomplete);
  EXPECT_NE(branch_stream().find("\"significance\":\"blocker\""), std::string::npos);
}

TEST_F(FinishTest, ASessionTakenOverSinceTheCensusIsLeftOpenWithItsRunRoot) {
  auto r = landed_run("s-00000000000a");
  auto adopted = r;
  // Owned by this test process, the session now has a live holder, while the record passed to
  // finish still shows the old owner. Only reading the stored record again can reveal the
  // takeover.
  adopted.owner_pid = workspace::current_owner_pid();
  adopted.owner_started = workspace::current_owner_started();
  world.store(adopted);
  auto report = finish(BranchWorkspaces{{r}, {r.run_root}, {}});
  EXPECT_TRUE(report.sessions_closed.empty());
  EXPECT_TRUE(report.run_roots_removed.empty());
  // One failure covers both the session and its run root: a root whose session stays open is left
  // alone without a second entry.
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.outcome, RetirementOutcome::Incomplete);
  EXPECT_TRUE(fs::exists(r.run_root));
  EXPECT_EQ(world.read(r.token).state, workspace::SessionState::Open);
}

// Resumed from a shell that has exited since: no live holder, but its record was written again.
TEST_F(FinishTest, ASessionResumedSinceTheCensusFromAnExitedShellIsLeftOpen) {
  auto r = landed_run("s-00000000000a");
  auto resumed = r;
  resumed.owner_pid = 999998;
  // Storing the record again is the only sign of the resumption, as no process holds the session.
  // Checking for a live owner would not be enough.
  world.store(resumed);
  auto report = finish(BranchWorkspaces{{r}, {r.run_root}, {}});
  EXPECT_TRUE(report.sessions_closed.empty());
  EXPECT_TRUE(report.run_roots_removed.empty());
  ASSERT_EQ(report.failed.size(), 1u);
  // Only the start of the text is compared, because what follows depends on when the record was
  // used.
  EXPECT_EQ(report.failed[0].error.rfind("its session record s-00000000000a is in use (it was used ", 0), 0u)
      << report.failed[0].error;
  EXPECT_TRUE(fs::exists(r.run_root));
  EXPECT_EQ(world.read(r.token).state, workspace::SessionState::Open);
}

TEST_F(FinishTest, ClosedSessionsAreSkippedAndEmptyWorkspacesOnlyRecord) {
  auto closed = world.record("s-00000000000a", "feature");
  closed.state = workspace::SessionState::Closed;
  world.store(closed);
  auto report = finish(BranchWorkspaces{{closed}, {}, {}});
  EXPECT_EQ(report.outcome, RetirementOutcome::Retired);
  EXPECT_TRUE(report.sessions_closed.empty());
  // A session that was already closed gets no second closing event, so its stream file is never
  // created.
  EXPECT_FALSE(fs::exists(world.home.path() / "streams" / (closed.token + ".ndjson")));
  EXPECT_NE(branch_stream().find("branch-retired"), std::string::npos);
}

TEST_F(FinishTest, IdleCleanSlotsAreReturnedOthersLeftAlone) {
  fs::path idle = make_slot("1", "feature");
  // The worktree lets go of the branch, leaving this slot clean and idle, the only one of the four
  // that may be returned.
  git(idle / "worktree", {"checkout", "-q", "--detach"});
  fs::path dirty = make_slot("2");
  write_file(dirty / "worktree" / "mine.txt", "uncommitted\n");
  fs::path held = make_slot("3");
  // Slot 3 is clean as well, but a session with a live owner sits in it, so the state of its files
  // is not what protects it.
  auto holder = world.record("s-00000000000c", "other", 3);
  holder.owner_pid = workspace::current_owner_pid();
  holder.owner_started = workspace::current_owner_started();
  world.store(holder);
  fs::path ahead = make_slot("5");
  write_file(ahead / "worktree" / "ahead.txt", "ahead\n");
  git(ahead / "worktree", {"add", "-A"});
  // The commit leaves the worktree clean but exists only in this slot, so returning it would drop
  // work.
  git(ahead / "worktree", {"commit", "-q", "-m", "ahead"});

  auto report = finish(BranchWorkspaces{{}, {}, {idle, dirty, held, ahead}});
  // Slots left alone are not failures; the report just does not list them as returned.
  EXPECT_TRUE(report.failed.empty()) << report.failed[0].error;
  EXPECT_EQ(report.slots_returned, (std::vector<std::string>{idle.string()}));
  // A returned slot stands at the origin's main, ready for other work, and not at the commit it
  // was last used on.
  EXPECT_EQ(trimmed(git(idle / "worktree", {"rev-parse", "HEAD"})),
            trimmed(git(idle / "clone", {"rev-parse", "origin/main"})));
  EXPECT_EQ(read_file(dirty / "worktree" / "mine.txt"), "uncommitted\n");
  EXPECT_TRUE(fs::exists(ahead / "worktree" / "ahead.txt"));
}

TEST_F(FinishTest, AStreamThatCannotBeOpenedIsAWarning) {
  fs::remove_all(world.home.path() / "streams");
  // A plain file where the streams directory should be makes opening any stream fail.
  write_file(world.home.path() / "streams", "not a directory");
  ::testing::internal::CaptureStderr();
  auto report = finish(BranchWorkspaces{});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // By now the branch is already retired, so a lost record changes only what is printed, not the
  // outcome.
  EXPECT_EQ(report.outcome, RetirementOutcome::Retired);
  EXPECT_TRUE(err.starts_with("korvel: warning: feature was retired and the record of it was not written: ")) << err;
}

}  // namespace
}  // namespace korvel::retire::testing

namespace korvel::retire::testing {
namespace {

// Ignored files keep a clone's run root unless the workspaces file gives their path up.
TEST_F(FinishTest, AnIgnoredFileKeepsTheCloneUnlessItsPathIsGivenUp) {
  const fs::path run = make_run("given-up");
  const fs::path clone = run / "clone";
  // The exclude file ignores paths without adding a tracked file, so the clone shows no change of
  // its own and only the ignored file can keep it.
  write_file(clone / ".git" / "info" / "exclude", "target/\nnotes.log\n");
  write_file(clone / "target" / "debug" / "out.o", "built\n");
  struct Row {
    std::vector<std::string> given_up;
    bool kept;
  };
  // A leading dot and a trailing slash do not matter, so "./target/" gives up the same path as
  // "target". A path must match by whole names: "targe" is only the beginning of one and gives up
  // nothing.
  const Row rows[] = {{{}, true}, {{"target"}, false}, {{"./target/"}, false}, {{"targe"}, true}};
  for (const Row& row : rows) {
    auto why = workspace::clone_keep_reason(clone, workspace::CloneScope{{}, false, row.given_up, false});
    EXPECT_EQ(why.has_value(), row.kept) << (row.given_up.empty() ? "nothing given up" : row.given_up.front());
  }
  // Giving up target covers what lies below it but not this file beside it, so the clone is kept
  // again.
  write_file(clone / "notes.log", "mine\n");
  auto why = workspace::clone_keep_reason(clone, workspace::CloneScope{{}, false, {"target"}, false});
  ASSERT_TRUE(why.has_value());
  // The reason names notes.log and not the files under target, so the user learns which file is
  // still in the way.
  EXPECT_EQ(*why, clone.string() + " holds the ignored file notes.log, which no commit keeps");
}

}  // namespace
}  // namespace korvel::retire::testing
