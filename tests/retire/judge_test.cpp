#include "retire/judge.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "locks/locks.hpp"
#include "retire/branch_world.hpp"
#include "retire/scripted_host.hpp"
#include "support/scoped_env.hpp"
#include "workspace/liveness.hpp"

namespace korvel::retire {
namespace {

namespace fold = records::fold;
using records::HolderKind;
using records::KeepReason;
using records::RetirementClass;
using test_support::BranchWorld;
using test_support::git;
namespace fs = std::filesystem;

struct Judge : ::testing::Test {
  test_support::TempDir home{"korvel-home"};
  test_support::ScopedEnv env{"KORVEL_HOME", home.path().string()};
  BranchWorld world;

  workspace::Record session_on(const fs::path& clone, const std::string& branch) {
    workspace::Record r;
    r.token = "s-0123456789ab";
    r.identity = "github.com/o/n";
    r.branch = branch;
    r.clone = clone;
    r.worktree = clone;
    r.run_root = clone.parent_path();
    return r;
  }
  JudgedBranch judge_with(const JudgeCensus& census, const std::string& branch, JudgeOptions options = {}) {
    return judge_branch(census, branch, world.copies(branch), options);
  }
};

TEST_F(Judge, ABaseThatCannotBeReadKeepsTheBranchUnknown) {
  world.work_on("feat", {"a.txt"});
  JudgeCensus census = world.census();
  census.base_tip.reset();
  auto judged = judge_with(census, "feat");
  EXPECT_EQ(judged.retirement.reason, KeepReason::Unknown);
  EXPECT_EQ(judged.retirement.cause,
            (records::UnknownCause{"census", world.checkout.string(), "the base could not be read"}));
  census.failure = records::UnknownCause{"census", "https://x", "fetch failed"};
  EXPECT_EQ(judge_with(census, "feat").retirement.cause, census.failure);
}

TEST_F(Judge, TheBaseItselfIsKeptEvenWithoutCopies) {
  auto judged = judge_branch(world.census(), "main", {}, {});
  EXPECT_EQ(judged.retirement.reason, KeepReason::IsBase);
}

TEST_F(Judge, ALiveSessionHoldsTheBranchAndWinsOverAnExclusion) {
  world.work_on("feat", {"a.txt"});
  world.land("feat", {"--no-ff"}, "Merge feat");
  JudgeCensus census = world.census();
  workspace::Record live = session_on(world.checkout, "feat");
  live.owner_pid = static_cast<std::uint32_t>(::getpid());
  live.owner_started = workspace::process_start_time(live.owner_pid);
  ASSERT_TRUE(live.owner_started.has_value());
  census.session_records = {live};
  JudgeOptions options;
  options.exclusions = {{"github.com/o/n", "feat"}};
  EXPECT_EQ(judge_with(census, "feat", options).retirement.reason, KeepReason::HeldByLiveSession);
  // Excluded once nothing live holds it.
  census.session_records.clear();
  EXPECT_EQ(judge_with(census, "feat", options).retirement.reason, KeepReason::Excluded);
}

TEST_F(Judge, ADeadOwnersSessionHoldsWhileItsRunLockIsHeld) {
  world.work_on("feat", {"a.txt"});
  world.land("feat", {}, "feat (#1)", true);
  JudgeCensus census = world.census();
  workspace::Record dead = session_on(world.checkout, "feat");
  dead.owner_pid = 0;
  census.session_records = {dead};
  // Its worktree was written just now: no floor, so that only the lock can hold it.
  census.use_floor = std::chrono::nanoseconds::zero();
  {
    auto lock = locks::try_lock("run:" + dead.run_root.string(), false);
    ASSERT_TRUE(lock.ok() && lock->has_value());
    EXPECT_EQ(judge_with(census, "feat").retirement.reason, KeepReason::HeldByLiveSession);
  }
  EXPECT_EQ(judge_with(census, "feat").retirement.klass, RetirementClass::Retirable);
}

TEST_F(Judge, SessionsThatDoNotHoldTheBranch) {
  world.work_on("feat", {"a.txt"});
  world.land("feat", {}, "feat (#1)", true);
  const std::uint32_t me = static_cast<std::uint32_t>(::getpid());
  auto live = [&](workspace::Record r) {
    r.owner_pid = me;
    r.owner_started = workspace::process_start_time(me);
    return r;
  };
  workspace::Record other_identity = live(session_on(world.checkout, "feat"));
  other_identity.identity = "github.com/o/m";
  workspace::Record closed = live(session_on(world.checkout, "feat"));
  closed.state = workspace::SessionState::Closed;
  workspace::Record elsewhere = live(session_on(world.dir.path() / "not-a-place", "feat"));
  workspace::Record other_branch = live(session_on(world.checkout, "other"));
  for (const auto& r : {other_identity, closed, elsewhere, other_branch}) {
    JudgeCensus census = world.census();
    census.session_records = {r};
    EXPECT_EQ(judge_with(census, "feat").retirement.klass, RetirementClass::Retirable) << r.identity << " " << r.branch;
  }
  // A session whose recorded branch differs holds the branch its worktree has checked out.
  git(world.checkout, {"checkout", "-q", "feat"});
  JudgeCensus census = world.census();
  census.session_records = {other_branch};
  EXPECT_EQ(judge_with(census, "feat").retirement.reason, KeepReason::HeldByLiveSession);
}

TEST_F(Judge, ProblemsAmongTheCopiesKeepTheBranchWithTheFirst) {
  world.work_on("feat", {"a.txt"});
  JudgeCopies copies = world.copies("feat");
  copies.problems = {{"copy", "/a", "unreadable"}, {"copy", "/b", "gone"}};
  auto judged = judge_branch(world.census(), "feat", copies, {});
  EXPECT_EQ(judged.retirement.reason, KeepReason::Unknown);
  EXPECT_EQ(judged.retirement.cause, copies.problems.front());
}

TEST_F(Judge, AnEarlyVerdictIsNotReplacedByTheWorktreeCheck) {
  world.work_on("feat", {"a.txt"});
  git(world.checkout, {"checkout", "-q", "feat"});
  JudgeCensus census = world.census();
  fold::Recorded opened;
  opened.token = "publish-branch-feat";
  opened.proofs[fold::LabelledScope{"github.com/o/n"}].opened =
      fold::Stamped<fold::Opened>{{"2026-01-01T00:00:00.000Z"}, {"https://github.com/o/n/pull/7", "7", "main"}};
  census.streams = {opened};
  // No host to ask: the recorded change request keeps the branch, early.
  EXPECT_EQ(judge_with(census, "feat").retirement.reason, KeepReason::OpenChangeRequest);
}

TEST_F(Judge, CopiesOnTheOriginAloneAreNeverCheckedOut) {
  world.work_on("feat", {"a.txt"});
  world.land("feat", {}, "feat (#1)", true);
  git(world.checkout, {"branch", "-q", "-D", "feat"});
  auto judged = world.judge("feat");
  EXPECT_EQ(judged.retirement.klass, RetirementClass::Retirable);
  ASSERT_EQ(judged.retirement.holders.size(), 1u);
  EXPECT_EQ(judged.retirement.holders[0].kind, HolderKind::Origin);
}

// Judging changes nothing in a worktree: a merge stopped in a slot's or run clone's worktree on
// the branch is someone's resolution under way, kept with the branch even when the caller lets
// worktree state go, and the branch stays although its work landed.
TEST_F(Judge, AStoppedMergeIsNeverAbandoned) {
  world.work_on("feat", {"a.txt"});
  const fs::path root = world.run_clone("r1", "feat");
  const fs::path wt = root / "wt";
  world.land("feat", {}, "feat (#1)", true);
  git(wt, {"checkout", "-q", "-b", "side", "origin/main"});
  world.commit(wt, "a.txt", "conflicting\n");
  git(wt, {"checkout", "-q", "feat"});
  EXPECT_NE(test_support::git_result(wt, {"merge", "-q", "side"}).exit_code, 0);
  auto merging = [&] { return test_support::git_result(wt, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).exit_code == 0; };
  ASSERT_TRUE(merging());
  JudgeOptions rehearsal;
  EXPECT_EQ(judge_branch(world.census(), "feat", world.copies("feat"), rehearsal).retirement.reason,
            KeepReason::DirtyWorktree);
  EXPECT_TRUE(merging());
  EXPECT_EQ(world.judge("feat").retirement.reason, KeepReason::DirtyWorktree);
  EXPECT_TRUE(merging());
}

// ---- the verdict cache ------------------------------------------------------------------------

struct Cache : Judge {
  VerdictStore store{home.path() / "verdicts", {}};
  JudgeOptions with_store() {
    JudgeOptions o;
    o.store = &store;
    return o;
  }
  fs::path file() const { return verdict_file(store.dir, "github.com/o/n", "feat"); }
};

TEST_F(Cache, AStoredVerdictIsReusedUntilAKeyMemberChanges) {
  world.work_on("feat", {"a.txt"});
  git(world.checkout, {"checkout", "-q", "-b", "feat2", "feat"});
  git(world.checkout, {"checkout", "-q", "main"});
  auto first = world.judge("feat", with_store());
  EXPECT_EQ(first.derivation, VerdictDerivation::Derived);
  EXPECT_EQ(first.retirement.reason, KeepReason::UnmergedUniqueCommits);
  ASSERT_TRUE(fs::exists(file()));
  auto second = world.judge("feat", with_store());
  EXPECT_EQ(second.derivation, VerdictDerivation::Reused);
  EXPECT_EQ(second.retirement, first.retirement);

  // The work lands: the base tip moves, so the verdict is derived again and rewritten.
  world.land("feat", {}, "feat (#1)", true);
  auto landed = world.judge("feat", with_store());
  EXPECT_EQ(landed.derivation, VerdictDerivation::Derived);
  EXPECT_EQ(landed.retirement.klass, RetirementClass::Retirable);
  EXPECT_EQ(load_verdict_record(file())->verdict.retirement.klass, RetirementClass::Retirable);

  // Something new in the branch's streams changes the key too.
  JudgeCensus census = world.census();
  fold::Recorded pushed;
  pushed.token = "publish-branch-feat";
  pushed.asked_the_host_to_land = true;
  census.streams = {pushed};
  JudgeOptions o = with_store();
  o.discard_worktree_state = true;
  EXPECT_EQ(judge_branch(census, "feat", world.copies("feat"), o).derivation, VerdictDerivation::Derived);
  EXPECT_TRUE(store.failures.empty());
}

TEST_F(Cache, WithoutAStoreNothingIsReadOrWritten) {
  world.work_on("feat", {"a.txt"});
  world.judge("feat");
  EXPECT_FALSE(fs::exists(store.dir));
}

TEST_F(Cache, StreamsReadWithGapsKeepTheStoreOut) {
  world.work_on("feat", {"a.txt"});
  JudgeCensus census = world.census();
  fold::Recorded torn;
  torn.token = "some-stream";
  torn.gaps = true;  // names no identity or branch: it may speak of any
  census.streams = {torn};
  judge_branch(census, "feat", world.copies("feat"), with_store());
  EXPECT_FALSE(fs::exists(file()));
  census.streams_unlisted = true;
  census.streams.clear();
  judge_branch(census, "feat", world.copies("feat"), with_store());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Cache, AnUnknownVerdictIsNeverStoredAndLeavesTheOldRecord) {
  world.work_on("feat", {"a.txt"});
  world.judge("feat", with_store());
  const std::string before = test_support::read_file(file());
  // A copy whose tip no repository holds: unknown.
  JudgeCopies copies = world.copies("feat");
  copies.copies.push_back({std::nullopt, std::string(40, 'e')});
  auto judged = judge_branch(world.census(), "feat", copies, with_store());
  EXPECT_EQ(judged.retirement.reason, KeepReason::Unknown);
  EXPECT_EQ(test_support::read_file(file()), before);
}

TEST_F(Cache, AConsultedVerdictAsksTheHostAgainAndIsStaleWhenItsAnswerChanged) {
  world.work_on("feat", {"a.txt"});
  JudgeCensus census = world.census();
  fold::Recorded opened;
  opened.token = "publish-branch-feat";
  opened.proofs[fold::LabelledScope{"github.com/o/n"}].opened =
      fold::Stamped<fold::Opened>{{"2026-01-01T00:00:00.000Z"}, {"https://github.com/o/n/pull/7", "7", "main"}};
  census.streams = {opened};
  test_support::RetireHosts hosts;
  hosts.host->open = std::vector<host::ChangeRequest>{host::ChangeRequest{"7", *url::parse("https://github.com/o/n/pull/7"), "", "main"}};
  JudgeOptions o = with_store();
  o.hosts = &hosts;
  auto first = judge_branch(census, "feat", world.copies("feat"), o);
  EXPECT_EQ(first.retirement.reason, KeepReason::OpenChangeRequest);
  EXPECT_EQ(hosts.host->asked.size(), 2u);
  auto again = judge_branch(census, "feat", world.copies("feat"), o);
  EXPECT_EQ(again.derivation, VerdictDerivation::Reused);
  EXPECT_EQ(hosts.host->asked.size(), 4u);  // both questions asked again
  // Closed since: stale, and the answers just read are used rather than asked a third time.
  hosts.host->open = std::vector<host::ChangeRequest>{};
  auto closed = judge_branch(census, "feat", world.copies("feat"), o);
  EXPECT_EQ(closed.derivation, VerdictDerivation::Derived);
  EXPECT_EQ(closed.retirement.reason, KeepReason::ClosedChangeRequest);
  EXPECT_EQ(hosts.host->asked.size(), 6u);
  // A failing host makes the stored verdict stale and the fresh one unknown, which is not stored.
  hosts.host->merged = Error::InvalidInput("network down");
  auto failing = judge_branch(census, "feat", world.copies("feat"), o);
  EXPECT_EQ(failing.retirement.reason, KeepReason::Unknown);
  EXPECT_EQ(load_verdict_record(file())->verdict.retirement.reason, KeepReason::ClosedChangeRequest);
}

}  // namespace
}  // namespace korvel::retire
