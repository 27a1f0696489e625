// Retiring a branch everywhere with real repositories and a bare origin: what the mode lets be
// deleted, the rehearsal, deletions guarded by the judged tip while another process moves or
// deletes copies (played through the interleave points), put-backs that never overwrite, linked
// worktrees detached first, refusals by the origin, and the verdict file.

#include <gtest/gtest.h>

#include <functional>

#include "retire/retire_branch.hpp"
#include "retire/retire_report.hpp"
#include "retire/retire_world.hpp"
#include "retire/verdict_store.hpp"

namespace korvel::retire::testing {
namespace {

using test_support::git_result;
using test_support::read_file;

class RetireBranchTest : public RetireWorld {
 protected:
  void TearDown() override { set_retire_interleave({}); }

  std::string rev(const fs::path& repo, const std::string& what) { return trimmed(git(repo, {"rev-parse", what})); }

  // `feature` pushed and squashed into the origin's main: provably landed.
  void landed() {
    git(checkout(), {"checkout", "-q", "main"});
    git(checkout(), {"fetch", "-q", "origin"});
    git(checkout(), {"merge", "-q", "--ff-only", "origin/main"});
    older = rev(checkout(), "main");
    git(checkout(), {"checkout", "-q", "-b", "feature"});
    tip = world.repo.commit("landed" + std::to_string(++landings) + ".txt", "landed\n", "land feature");
    git(checkout(), {"checkout", "-q", "main"});
    git(checkout(), {"push", "-q", "-f", "origin", "feature"});
    landing = squash_onto_main("feature");
  }

  // `feature` pushed with a commit the base lacks.
  void unlanded() {
    tip = branch_in_checkout("feature");
    git(checkout(), {"push", "-q", "origin", "feature"});
  }

  // A run clone under the identity's runs directory with a linked worktree on `feature`.
  fs::path run_with_worktree(const std::string& name) {
    fs::path run = make_run(name);
    git(run / "clone", {"worktree", "add", "-q", (run / "worktree").string(), "-b", "feature", "origin/feature"});
    return run;
  }

  RetirementReport retire(RetirementMode mode = RetirementMode::Retire, bool dry_run = false,
                          VerdictDirectory* verdicts = nullptr) {
    auto c = census(CensusReach::Fetch);
    EXPECT_TRUE(c.ok()) << c.error().fmt();
    taken = std::move(*c);
    RetirementOptions options;
    options.may_fetch = true;
    options.ask_origin_before_deleting = true;
    options.record_reported_landing = !dry_run;
    options.discard_worktree_state = !dry_run;
    options.verdict_directory = verdicts;
    BranchCopies copies = branch_copies(taken, "feature", true, false);
    return retire_branch(taken, "feature", copies, mode, RetirementTrigger::Verb, dry_run, options);
  }

  bool has_branch(const fs::path& repo) {
    return git_result(repo, {"rev-parse", "--verify", "-q", "refs/heads/feature"}).exit_code == 0;
  }
  std::string branch_at(const fs::path& repo) {
    auto r = git_result(repo, {"rev-parse", "--verify", "-q", "refs/heads/feature"});
    return r.exit_code == 0 ? trimmed(r.out) : "";
  }
  void move(const fs::path& repo, const std::string& to) { git(repo, {"update-ref", "refs/heads/feature", to}); }
  void remove(const fs::path& repo) { git(repo, {"update-ref", "-d", "refs/heads/feature"}); }

  fs::path origin() const { return world.repo.origin; }

  std::string tip, older, landing;
  int landings = 0;
  Census taken;
};

TEST(RetireGate, WhichVerdictsEachModeCarriesOut) {
  struct Case {
    RetirementClass klass;
    std::optional<KeepReason> reason;
    bool retire, reclaim, discard, automatic;
  };
  const Case cases[] = {
      {RetirementClass::Retirable, std::nullopt, true, true, true, true},
      {RetirementClass::SupersededWithChanges, std::nullopt, false, true, true, false},
      {RetirementClass::Keep, KeepReason::UnmergedUniqueCommits, false, false, true, false},
      {RetirementClass::Keep, KeepReason::Unknown, false, false, false, false},
      {RetirementClass::Keep, KeepReason::CheckedOut, false, false, false, false},
      {RetirementClass::Keep, KeepReason::HeldByLiveSession, false, false, false, false},
  };
  for (const auto& c : cases) {
    AnyRetirement v;
    v.klass = c.klass;
    v.reason = c.reason;
    SCOPED_TRACE(static_cast<int>(c.klass));
    EXPECT_EQ(may_carry_out(v, RetirementMode::Retire), c.retire);
    EXPECT_EQ(may_carry_out(v, RetirementMode::Reclaim), c.reclaim);
    EXPECT_EQ(may_carry_out(v, RetirementMode::Discard), c.discard);
    EXPECT_EQ(may_carry_out(v, RetirementMode::Automatic), c.automatic);
  }
}

TEST_F(RetireBranchTest, ALandedBranchIsDeletedInEveryHolderAndOnTheOrigin) {
  landed();
  fs::path run = run_with_worktree("r1");
  auto report = retire();
  EXPECT_EQ(report.outcome, RetirementOutcome::Retired) << report.verdict.reason.has_value();
  EXPECT_EQ(report.verdict.klass, RetirementClass::Retirable);
  ASSERT_EQ(report.deleted.size(), 3u);
  EXPECT_EQ(report.deleted[0], (BranchHolder{HolderKind::Checkout, checkout().string()}));
  EXPECT_EQ(report.deleted[1], (BranchHolder{HolderKind::RunClone, (run / "clone").string()}));
  EXPECT_EQ(report.deleted[2].kind, HolderKind::Origin);
  EXPECT_TRUE(report.failed.empty());
  EXPECT_FALSE(has_branch(checkout()));
  EXPECT_FALSE(has_branch(run / "clone"));
  EXPECT_FALSE(has_branch(origin()));
  // The worktree that had it checked out stands detached where it was.
  EXPECT_EQ(trimmed(git_result(run / "worktree", {"symbolic-ref", "-q", "HEAD"}).out), "");
  EXPECT_EQ(rev(run / "worktree", "HEAD"), tip);
}

TEST_F(RetireBranchTest, UnmergedWorkIsDeletedOnlyWhenDiscarded) {
  for (auto mode : {RetirementMode::Retire, RetirementMode::Reclaim, RetirementMode::Automatic}) {
    unlanded();
    auto report = retire(mode);
    EXPECT_EQ(report.outcome, RetirementOutcome::Kept);
    EXPECT_EQ(report.verdict.reason, KeepReason::UnmergedUniqueCommits);
    EXPECT_TRUE(report.deleted.empty());
    EXPECT_EQ(branch_at(checkout()), tip);
    EXPECT_EQ(branch_at(origin()), tip);
    git(checkout(), {"branch", "-q", "-D", "feature"});
    git(checkout(), {"push", "-q", "origin", "--delete", "feature"});
  }
  unlanded();
  auto report = retire(RetirementMode::Discard);
  EXPECT_EQ(report.outcome, RetirementOutcome::Retired);
  EXPECT_EQ(report.deleted.size(), 2u);
  EXPECT_FALSE(has_branch(checkout()));
  EXPECT_FALSE(has_branch(origin()));
}

TEST_F(RetireBranchTest, ARehearsalListsEveryCopyAndChangesNothing) {
  landed();
  bool reread = false;
  set_retire_interleave([&](RetireStep, int, std::size_t) { reread = true; });
  auto report = retire(RetirementMode::Retire, true);
  EXPECT_EQ(report.outcome, RetirementOutcome::WouldRetire);
  ASSERT_EQ(report.deleted.size(), 2u);
  EXPECT_EQ(report.deleted[1].kind, HolderKind::Origin);
  EXPECT_FALSE(reread);
  EXPECT_EQ(branch_at(checkout()), tip);
  EXPECT_EQ(branch_at(origin()), tip);
  EXPECT_FALSE(fs::exists(world.home.path() / "streams" / (branch_stream_name(test_support::kWorldIdentity, "feature") + ".ndjson")));
}

TEST_F(RetireBranchTest, ACopyThatMovesBeforeEveryDeletionKeepsTheBranchAfterThreeAttempts) {
  landed();
  int rereads = 0;
  set_retire_interleave([&](RetireStep step, int, std::size_t) {
    if (step != RetireStep::BeforeReread) return;
    // Another process moves the copy between two commits of the base, so each judgement still
    // finds it retirable and each re-read finds it moved.
    move(checkout(), rereads++ % 2 == 0 ? older : tip);
  });
  auto report = retire();
  EXPECT_EQ(rereads, 3);
  EXPECT_EQ(report.outcome, RetirementOutcome::Kept);
  EXPECT_EQ(report.verdict.klass, RetirementClass::Keep);
  EXPECT_EQ(report.verdict.reason, KeepReason::Unknown);
  ASSERT_TRUE(report.verdict.cause.has_value());
  EXPECT_EQ(report.verdict.cause->operation, "copy");
  EXPECT_EQ(report.verdict.cause->subject, "feature");
  EXPECT_EQ(report.verdict.cause->error, "a copy of it moved on each of 3 reads made immediately before deleting it");
  EXPECT_FALSE(report.verdict.proof.has_value());
  EXPECT_TRUE(report.deleted.empty());
  EXPECT_TRUE(has_branch(checkout()));
  EXPECT_EQ(branch_at(origin()), tip);
}

TEST_F(RetireBranchTest, OneMoveIsJudgedAgainAndThenRetired) {
  landed();
  int rereads = 0;
  set_retire_interleave([&](RetireStep step, int, std::size_t) {
    if (step == RetireStep::BeforeReread && rereads++ == 0) move(checkout(), older);
  });
  auto report = retire();
  EXPECT_EQ(rereads, 2);
  EXPECT_EQ(report.outcome, RetirementOutcome::Retired);
  EXPECT_EQ(report.verdict.tip, older);
  EXPECT_FALSE(has_branch(checkout()));
  EXPECT_FALSE(has_branch(origin()));
}

// Copy 0 (the checkout) is deleted, then copy 1 (a run clone) moves just before its deletion:
// the checkout's copy is put back before the next attempt, which then retires both.
TEST_F(RetireBranchTest, AMoveDuringTheDeletionsPutsBackWhatThisAttemptDeleted) {
  landed();
  fs::path run = run_with_worktree("r1");
  git(run / "worktree", {"checkout", "-q", "--detach"});
  std::string checkout_at_second_attempt = "unseen";
  set_retire_interleave([&](RetireStep step, int attempt, std::size_t copy) {
    if (step == RetireStep::BeforeLocalDelete && attempt == 0 && copy == 1) move(run / "clone", older);
    if (step == RetireStep::BeforeReread && attempt == 1) checkout_at_second_attempt = branch_at(checkout());
  });
  auto report = retire();
  EXPECT_EQ(checkout_at_second_attempt, tip);
  EXPECT_EQ(report.outcome, RetirementOutcome::Retired);
  EXPECT_FALSE(has_branch(checkout()));
  EXPECT_FALSE(has_branch(run / "clone"));
  EXPECT_FALSE(has_branch(origin()));
}

// The checkout's copy cannot be put back (its ref is locked): it stays deleted, and the report
// says so even though the attempt that deleted it was abandoned.
TEST_F(RetireBranchTest, ACopyThatCouldNotBePutBackIsReportedDeleted) {
  landed();
  fs::path run = run_with_worktree("r1");
  git(run / "worktree", {"checkout", "-q", "--detach"});
  const fs::path lock = checkout() / ".git" / "refs" / "heads" / "feature.lock";
  set_retire_interleave([&](RetireStep step, int attempt, std::size_t copy) {
    if (step == RetireStep::BeforeLocalDelete && attempt == 0 && copy == 1) {
      write_file(lock, "");
      move(run / "clone", older);
    }
    if (step == RetireStep::BeforeReread && attempt == 1) fs::remove(lock);
  });
  ::testing::internal::CaptureStderr();
  auto report = retire();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("korvel: warning: feature was deleted from " + checkout().string() +
                     " and could not be put back at " + tip + " after another copy moved: "),
            std::string::npos)
      << err;
  EXPECT_EQ(report.outcome, RetirementOutcome::Retired);
  ASSERT_EQ(report.deleted.size(), 3u);
  EXPECT_EQ(report.deleted[0], (BranchHolder{HolderKind::Checkout, checkout().string()}));
  EXPECT_EQ(report.deleted[2].kind, HolderKind::Origin);
}

// Copy 0 is deleted by another process first (it counts as deleted and is not ours to put
// back); copy 1 then moves.
TEST_F(RetireBranchTest, ACopyAnotherProcessDeletedCountsAsDeletedAndIsNotPutBack) {
  landed();
  fs::path run = run_with_worktree("r1");
  git(run / "worktree", {"checkout", "-q", "--detach"});
  std::string checkout_at_second_attempt = "unseen";
  set_retire_interleave([&](RetireStep step, int attempt, std::size_t copy) {
    if (step == RetireStep::BeforeLocalDelete && attempt == 0 && copy == 0) remove(checkout());
    if (step == RetireStep::BeforeLocalDelete && attempt == 0 && copy == 1) move(run / "clone", older);
    if (step == RetireStep::BeforeReread && attempt == 1) checkout_at_second_attempt = branch_at(checkout());
  });
  auto report = retire();
  EXPECT_EQ(checkout_at_second_attempt, "");
  EXPECT_EQ(report.outcome, RetirementOutcome::Retired);
  EXPECT_FALSE(has_branch(run / "clone"));

  set_retire_interleave([&](RetireStep step, int, std::size_t copy) {
    if (step == RetireStep::BeforeLocalDelete && copy == 0) remove(checkout());
  });
  landed();
  report = retire();
  EXPECT_EQ(report.outcome, RetirementOutcome::Retired);
  EXPECT_EQ(report.deleted.size(), 2u);
}

TEST_F(RetireBranchTest, ABaseRewoundAfterTheJudgementKeepsTheBranch) {
  landed();
  set_retire_interleave([&](RetireStep step, int, std::size_t) {
    if (step == RetireStep::BeforeReread) git(origin(), {"update-ref", "refs/heads/main", older});
  });
  auto report = retire();
  EXPECT_EQ(report.outcome, RetirementOutcome::Kept);
  EXPECT_EQ(report.verdict.reason, KeepReason::Unknown);
  ASSERT_TRUE(report.verdict.cause.has_value());
  EXPECT_EQ(report.verdict.cause->operation, "census");
  EXPECT_EQ(report.verdict.cause->subject, "main");
  EXPECT_NE(report.verdict.cause->error.find("moved from " + landing + " to " + older), std::string::npos)
      << report.verdict.cause->error;
  EXPECT_FALSE(report.verdict.proof.has_value());
  EXPECT_TRUE(report.deleted.empty());
  EXPECT_EQ(branch_at(checkout()), tip);
  EXPECT_EQ(branch_at(origin()), tip);
}

TEST_F(RetireBranchTest, ABaseThatMovedOnStillHoldsTheBranch) {
  landed();
  set_retire_interleave([&](RetireStep step, int, std::size_t) {
    if (step != RetireStep::BeforeReread) return;
    git(checkout(), {"checkout", "-q", "-b", "later", "origin/main"});
    world.repo.commit("later.txt", "later\n", "later work on main");
    git(checkout(), {"push", "-q", "origin", "HEAD:main"});
    git(checkout(), {"checkout", "-q", "main"});
  });
  auto report = retire();
  EXPECT_EQ(report.outcome, RetirementOutcome::Retired);
  EXPECT_FALSE(has_branch(origin()));
}

TEST_F(RetireBranchTest, PuttingBackCreatesARefOnlyWhereItIsAbsent) {
  landed();
  fs::path other = make_run("r2") / "clone";
  git(other, {"fetch", "-q", "origin"});
  move(other, older);
  remove(checkout());
  ::testing::internal::CaptureStderr();
  delete_ref_with_restore("feature", {{{HolderKind::Checkout, checkout().string()}, checkout(), tip},
                                      {{HolderKind::RunClone, other.string()}, other, tip}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(branch_at(checkout()), tip);
  EXPECT_EQ(branch_at(other), older);
  const std::string warning = "korvel: warning: feature was deleted from " + other.string() +
                              " and could not be put back at " + tip + " after another copy moved: ";
  EXPECT_EQ(err.rfind(warning, 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
}

TEST_F(RetireBranchTest, AWorktreeThatCannotBeDetachedKeepsItsHoldersRef) {
  landed();
  fs::path run = run_with_worktree("r1");
  write_file(run / "clone" / ".git" / "worktrees" / "worktree" / "HEAD.lock", "");
  auto report = retire();
  EXPECT_EQ(report.outcome, RetirementOutcome::Incomplete);
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].kind, HolderKind::RunClone);
  EXPECT_EQ(report.failed[0].location, (run / "clone").string());
  EXPECT_NE(report.failed[0].error.find("HEAD.lock"), std::string::npos) << report.failed[0].error;
  EXPECT_TRUE(has_branch(run / "clone"));
  EXPECT_FALSE(has_branch(checkout()));
  EXPECT_FALSE(has_branch(origin()));
}

TEST_F(RetireBranchTest, TheOriginsCopy) {
  // Refused while the origin still holds the judged tip: failed with git's reason.
  landed();
  write_file(origin() / "hooks" / "pre-receive", "#!/bin/sh\nexit 1\n");
  fs::permissions(origin() / "hooks" / "pre-receive", fs::perms::owner_all);
  auto report = retire();
  EXPECT_EQ(report.outcome, RetirementOutcome::Incomplete);
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].kind, HolderKind::Origin);
  EXPECT_NE(report.failed[0].error.find("rejected"), std::string::npos) << report.failed[0].error;
  EXPECT_EQ(branch_at(origin()), tip);
  EXPECT_FALSE(has_branch(checkout()));
  fs::remove(origin() / "hooks" / "pre-receive");

  // Already gone there when the push came: counted as deleted.
  landed();
  set_retire_interleave([&](RetireStep step, int, std::size_t) {
    if (step == RetireStep::BeforeOriginDelete) remove(origin());
  });
  report = retire();
  EXPECT_EQ(report.outcome, RetirementOutcome::Retired);
  ASSERT_EQ(report.deleted.size(), 2u);
  EXPECT_EQ(report.deleted[1].kind, HolderKind::Origin);
  EXPECT_TRUE(report.failed.empty());

  // Moved there: the lease refuses, the local copies come back, and the next attempt judges.
  landed();
  std::string checkout_at_second_attempt = "unseen";
  set_retire_interleave([&](RetireStep step, int attempt, std::size_t) {
    if (step == RetireStep::BeforeOriginDelete && attempt == 0) move(origin(), older);
    if (step == RetireStep::BeforeReread && attempt == 1) checkout_at_second_attempt = branch_at(checkout());
  });
  report = retire();
  EXPECT_EQ(checkout_at_second_attempt, tip);
  EXPECT_EQ(report.outcome, RetirementOutcome::Retired);
  EXPECT_FALSE(has_branch(checkout()));
  EXPECT_FALSE(has_branch(origin()));
}

TEST_F(RetireBranchTest, TheVerdictFileGoesOnlyWithAFinishedRetirement) {
  const fs::path dir = world.home.path() / "verdicts";
  const fs::path file = verdict_file(dir, test_support::kWorldIdentity, "feature");
  VerdictDirectory verdicts{dir, {}};

  landed();
  write_file(origin() / "hooks" / "pre-receive", "#!/bin/sh\nexit 1\n");
  fs::permissions(origin() / "hooks" / "pre-receive", fs::perms::owner_all);
  write_file(file, "{}\n");
  EXPECT_EQ(retire(RetirementMode::Automatic, false, &verdicts).outcome, RetirementOutcome::Incomplete);
  EXPECT_TRUE(fs::exists(file));

  fs::remove(origin() / "hooks" / "pre-receive");
  EXPECT_EQ(retire(RetirementMode::Automatic, false, &verdicts).outcome, RetirementOutcome::Retired);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace korvel::retire::testing
