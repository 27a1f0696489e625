/*
 * Runs the slot return and stray-work rescue code against real git repositories, then inspects the
 * outcome with git and the filesystem. Each fixture test begins with a slot whose shared clone has
 * one worktree on `feature`, level with origin/main. The test disturbs that state, makes the call,
 * and checks what was removed, kept or refused. The rescue tests pass a Record, and look for the
 * saved commits both in the clone and in the execution checkout. The last test compares message
 * text only, and needs no repository.
 */
#include "workspace/slot_return.hpp"

#include <gtest/gtest.h>

#include "slot_world.hpp"
#include "workspace/session_store.hpp"
#include "workspace/start_point.hpp"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
using slot_test::trimmed;
using slot_test::World;
using test_support::git;
using test_support::git_result;
using test_support::read_file;
using test_support::write_file;

// The order in SetUp matters. `cut` branches from what the clone fetches from the bare origin, so
// the .gitignore commit has to be pushed first or the worktree would have no ignore rules.
// `/linked` has no trailing slash because a pattern with one would match only a directory, not a
// symbolic link.
struct SlotReturn : ::testing::Test {
  void SetUp() override {
    w.repo.commit(".gitignore", "*.log\n/linked\n", "ignore logs and the link");
    git(w.repo.work, {"push", "-q", "origin", "main"});
    origin_main = w.repo.head();
    slot = w.family() / "pool" / "1";
    w.cut(slot, "feature");
  }
  fs::path wt() const { return slot / "worktree"; }
  fs::path clone_dir() const { return slot / "clone"; }
  World w;
  // The commit at which a returned worktree must stand, read after the push so that it equals
  // origin/main.
  std::string origin_main;
  fs::path slot;
};

TEST_F(SlotReturn, StartPointPrefersOriginsCopyOfTheBase) {
  // `dev` is made only as a local branch of the clone, so no refs/remotes/origin/dev exists and
  // the lookup falls back to refs/heads/dev.
  git(clone_dir(), {"branch", "dev", "origin/main"});
  EXPECT_EQ(start_point(clone_dir(), "main"), "refs/remotes/origin/main");
  EXPECT_EQ(start_point(clone_dir(), "dev"), "refs/heads/dev");
  // A directory that does not exist still gets the local ref name as its answer, not an error.
  EXPECT_EQ(start_point(slot / "nowhere", "main"), "refs/heads/main");
}

TEST_F(SlotReturn, ReturnedWorktreeIsDetachedCleanAtTheStartPointAndKeepsIgnoredFiles) {
  // Leaves four kinds of remains: a commit on the branch, an edited file, an untracked file in a
  // new directory and an ignored file. Only the last may survive.
  w.commit_in(wt(), "a.txt", "committed on the branch\n");
  write_file(wt() / "README.md", "dirty\n");
  write_file(wt() / "new" / "untracked.txt", "u\n");
  write_file(wt() / "build.log", "ignored\n");
  auto r = return_slot_worktree(wt(), "origin/main", {});
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  // For a detached checkout git prints the literal word HEAD here instead of a branch name.
  EXPECT_EQ(trimmed(git(wt(), {"rev-parse", "--abbrev-ref", "HEAD"})), "HEAD");
  EXPECT_EQ(World::head_of(wt()), origin_main);
  // `status` also lists ignored files, so this single line shows two things at once: nothing
  // modified or untracked is left, and the ignored log is still there.
  EXPECT_EQ(World::status(wt()), "!! build.log\n");
  EXPECT_EQ(read_file(wt() / "build.log"), "ignored\n");
}

TEST_F(SlotReturn, DeleteEntriesRemoveDirectoriesAndFilesAndSkipWhatIsMissing) {
  // The three files all match *.log, so a return without delete entries would keep them. What
  // disappears below is therefore the work of the entries.
  write_file(wt() / "build" / "out" / "deep" / "x.log", "x");
  write_file(wt() / "cache.log", "c");
  write_file(wt() / "build" / "keep.log", "k");
  // The missing entry sits in the middle on purpose: cache.log after it must still be deleted.
  // `build/out` goes with its whole tree, while its sibling build/keep.log stays.
  auto r = return_slot_worktree(wt(), "origin/main", {"build/out", "missing/entry", "cache.log"});
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_FALSE(fs::exists(wt() / "build" / "out"));
  EXPECT_FALSE(fs::exists(wt() / "cache.log"));
  EXPECT_TRUE(fs::exists(wt() / "build" / "keep.log"));
}

TEST_F(SlotReturn, DeleteEntryThroughALinkIsRefusedAndNothingBeyondItIsTouched) {
  test_support::TempDir outside("korvel-outside");
  write_file(outside / "out" / "precious.txt", "p");
  write_file(wt() / "first.log", "1");
  write_file(wt() / "later.log", "2");
  // The link is ignored by git, so cleaning untracked files leaves it in place. The second return
  // below depends on it still being there.
  fs::create_directory_symlink(outside.path(), wt() / "linked");
  // Entries are handled in list order and the first refusal ends the run. first.log is already
  // gone by then and is not restored, and later.log is never reached.
  auto r = return_slot_worktree(wt(), "origin/main", {"first.log", "linked/out", "later.log"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message(),
            "the delete entry \"linked/out\" of the workspaces file passes through " + (wt() / "linked").string() +
                ", which is a symbolic link, so deleting it could reach outside the slot worktree at " + wt().string() +
                "; it was not deleted. Name the path the link points at, inside the worktree, or remove the entry");
  EXPECT_TRUE(fs::exists(outside / "out" / "precious.txt"));
  EXPECT_FALSE(fs::exists(wt() / "first.log"));
  EXPECT_TRUE(fs::exists(wt() / "later.log"));

  // The full path is checked last: a link named by the entry itself is not followed either.
  auto whole = return_slot_worktree(wt(), "origin/main", {"linked"});
  ASSERT_FALSE(whole.ok());
  EXPECT_NE(whole.error().message().find("passes through " + (wt() / "linked").string()), std::string::npos);
  EXPECT_TRUE(fs::exists(outside / "out" / "precious.txt"));
}

TEST_F(SlotReturn, EntriesOutsideTheWorktreeAreNeverDeleted) {
  test_support::TempDir outside("korvel-outside");
  write_file(outside / "precious.txt", "p");
  // Covers an absolute path and a relative one that climbs. From pool/1/worktree, `../../pool`
  // resolves to pool/pool, which nothing here creates, so the refusal cannot depend on the target
  // existing, unlike a missing entry inside the worktree, which is skipped.
  for (std::string entry : {outside.path().string(), std::string("../../pool")}) {
    auto r = return_slot_worktree(wt(), "origin/main", {entry});
    ASSERT_FALSE(r.ok()) << entry;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  }
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
  EXPECT_TRUE(fs::exists(slot / "clone"));
}

TEST_F(SlotReturn, APathThatIsNoRepositoryIsRefusedBeforeAnythingRuns) {
  test_support::TempDir plain("korvel-plain");
  write_file(plain / "kept.txt", "k");
  // kept.txt is itself named as a delete entry, so its survival shows that the repository check
  // comes before the deletions.
  auto r = return_slot_worktree(plain.path(), "origin/main", {"kept.txt"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the slot worktree at " + plain.path().string() +
                                     " is not a repository, so it cannot be returned; the next session to take the "
                                     "slot recreates it");
  EXPECT_TRUE(fs::exists(plain / "kept.txt"));
}

TEST_F(SlotReturn, AStoppedMergeThatCannotBeAbandonedKeepsTheWorkBesideIt) {
  // other changes a.txt (conflicting) and b.txt (merging cleanly); b.txt is edited after the stop,
  // which makes `git merge --abort` refuse.
  git(wt(), {"checkout", "-q", "-b", "other"});
  // Both branches add a.txt with different content, which gives the conflict. b.txt exists only on
  // `other`, so the merge stages it without trouble.
  w.commit_in(wt(), "a.txt", "other\n");
  w.commit_in(wt(), "b.txt", "other b\n");
  git(wt(), {"checkout", "-q", "feature"});
  w.commit_in(wt(), "a.txt", "feature\n");
  ASSERT_NE(git_result(wt(), {"merge", "-q", "other"}).exit_code, 0);
  write_file(wt() / "b.txt", "edited after the stop\n");
  // Checks the setup itself: if git accepted the abort, the return would have no failure to
  // report. The refused abort leaves the merge in progress for the call below.
  ASSERT_NE(git_result(wt(), {"merge", "--abort"}).exit_code, 0) << "git no longer refuses this abort";

  auto r = return_slot_worktree(wt(), "origin/main", {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("could not abandon it"), std::string::npos) << r.error().message();
  EXPECT_EQ(read_file(wt() / "b.txt"), "edited after the stop\n");
  // MERGE_HEAD still resolves, so the failed return left the merge state in place along with the
  // edited file.
  EXPECT_TRUE(World::tip(wt(), "MERGE_HEAD"));
}

// The third argument is the tip known to have been carried out of the slot. With none given, or
// with one older than the branch, the branch stays; it is deleted only when the two are equal. The
// same record is returned three times, so a worktree that is already detached must be accepted as
// well.
TEST_F(SlotReturn, SessionSlotDeletesItsBranchOnlyWhileItStandsAtTheCarriedTip) {
  std::string carried = w.commit_in(wt(), "a.txt", "work\n");
  // A commit made after the carry: the branch moved on and keeps it.
  std::string later = w.commit_in(wt(), "b.txt", "made after the carry\n");
  Record rec = w.record("s-aaaaaaaaaaaa", slot, 1, "feature");
  ASSERT_TRUE(return_session_slot(rec, {}, std::nullopt).ok());
  EXPECT_EQ(World::tip(clone_dir(), "refs/heads/feature"), later);
  EXPECT_EQ(World::head_of(wt()), origin_main);
  ASSERT_TRUE(return_session_slot(rec, {}, carried).ok());
  EXPECT_EQ(World::tip(clone_dir(), "refs/heads/feature"), later);
  ASSERT_TRUE(return_session_slot(rec, {}, later).ok());
  EXPECT_FALSE(World::tip(clone_dir(), "refs/heads/feature"));
}

TEST_F(SlotReturn, UndoDeletesTheBranchOnlyWhenTheExecutionCheckoutHoldsIt) {
  // Fresh from the start point: every commit is in the execution checkout.
  undo_slot_branch(clone_dir(), wt(), "feature", "main", w.repo.work);
  EXPECT_FALSE(World::tip(clone_dir(), "refs/heads/feature"));
  // Git will not delete a branch that a worktree has checked out, so the worktree has to be
  // detached before the branch can go.
  EXPECT_EQ(trimmed(git(wt(), {"rev-parse", "--abbrev-ref", "HEAD"})), "HEAD");

  git(wt(), {"checkout", "-q", "-b", "continued"});
  std::string tip = w.commit_in(wt(), "a.txt", "only here\n");
  undo_slot_branch(clone_dir(), wt(), "continued", "main", w.repo.work);
  // The commit exists nowhere but on this branch, so the branch is kept. The worktree is still put
  // back at the start point, which shows that the two steps are decided separately.
  EXPECT_EQ(World::tip(clone_dir(), "refs/heads/continued"), tip);
  EXPECT_EQ(World::head_of(wt()), origin_main);

  // Nothing it meets makes it fail.
  undo_slot_branch(slot / "gone", slot / "gone-too", "x", "main", w.repo.work);
}

// ---- rescuing stray branches

struct Rescue : SlotReturn {
  // Builds a fresh record per call, so a test can alter its copy. `feature` is the session's own
  // branch, whose commits are not stray, and the slot number marks the place as a pool slot, not a
  // run clone.
  Record rec() const { return w.record("s-bbbbbbbbbbbb", slot, 1, "feature"); }
};

TEST_F(Rescue, DetachedWorkGetsABranchOfItsOwnAndIsCarried) {
  git(wt(), {"checkout", "-q", "--detach"});
  std::string commit = w.commit_in(wt(), "d.txt", "detached\n");
  auto list = rescue_stray_branches(rec());
  ASSERT_TRUE(list.ok()) << list.error().fmt();
  // The name is the session branch, a fixed infix and the first 12 characters of the commit id, so
  // the same commit gives the same name again.
  std::string name = "feature-detached-" + commit.substr(0, 12);
  EXPECT_EQ(detached_branch_name("feature", commit), name);
  // The fields are the branch name, the number of commits it holds, and whether the execution
  // checkout took it.
  ASSERT_EQ(*list, (std::vector<RescuedBranch>{{name, 1, true}}));
  EXPECT_EQ(World::tip(clone_dir(), "refs/heads/" + name), commit);
  EXPECT_EQ(World::tip(w.repo.work, "refs/heads/" + name), commit);
}

TEST_F(Rescue, StashesGetABranchOfTheirOwnAndAreCarriedOnce) {
  write_file(wt() / "s1.txt", "first\n");
  // A plain `git stash` leaves untracked files alone, so the file must be staged first or there
  // would be nothing to stash.
  git(wt(), {"add", "s1.txt"});
  git(wt(), {"stash", "-q"});
  // refs/stash points only at the newest entry, so this id must be read before the second stash
  // replaces it. Worktrees share the ref, which is why the clone can resolve it.
  const std::string older = *World::tip(clone_dir(), "refs/stash");
  write_file(wt() / "s2.txt", "second\n");
  git(wt(), {"add", "s2.txt"});
  git(wt(), {"stash", "-q"});
  const std::string newest = *World::tip(clone_dir(), "refs/stash");
  auto list = rescue_stray_branches(rec());
  ASSERT_TRUE(list.ok()) << list.error().fmt();
  const std::string newest_name = "feature-stash-" + newest.substr(0, 12);
  const std::string older_name = "feature-stash-" + older.substr(0, 12);
  EXPECT_EQ(stash_branch_name("feature", newest), newest_name);
  // Each stash entry is a stash commit and its index commit.
  ASSERT_EQ(*list, (std::vector<RescuedBranch>{{newest_name, 2, true}, {older_name, 2, true}}));
  EXPECT_EQ(World::tip(w.repo.work, "refs/heads/" + newest_name), newest);
  EXPECT_EQ(World::tip(w.repo.work, "refs/heads/" + older_name), older);
  // The first call put both stashes into the execution checkout as branches, so their commits are
  // no longer unique to the clone and nothing is listed.
  auto again = rescue_stray_branches(rec());
  ASSERT_TRUE(again.ok()) << again.error().fmt();
  EXPECT_TRUE(again->empty());
}

TEST_F(Rescue, HandMadeBranchIsCarriedOnceAndThenNoLongerCounts) {
  git(clone_dir(), {"branch", "by-hand", "origin/main"});
  git(wt(), {"checkout", "-q", "by-hand"});
  w.commit_in(wt(), "h1.txt", "1\n");
  std::string tip = w.commit_in(wt(), "h2.txt", "2\n");
  git(wt(), {"checkout", "-q", "feature"});
  // Makes sure both branches hold new commits, so the list has to tell them apart: by-hand counts
  // its two, and this one on `feature` must not appear.
  w.commit_in(wt(), "own.txt", "the session's own work is not stray\n");

  auto first = rescue_stray_branches(rec());
  ASSERT_TRUE(first.ok()) << first.error().fmt();
  EXPECT_EQ(*first, (std::vector<RescuedBranch>{{"by-hand", 2, true}}));
  EXPECT_EQ(World::tip(w.repo.work, "refs/heads/by-hand"), tip);
  auto again = rescue_stray_branches(rec());
  ASSERT_TRUE(again.ok()) << again.error().fmt();
  EXPECT_TRUE(again->empty());
}

TEST_F(Rescue, BranchesOfEarlierClosedSessionsAreLeftInASlotButNotInARunClone) {
  git(clone_dir(), {"branch", "earlier", "origin/main"});
  git(wt(), {"checkout", "-q", "earlier"});
  w.commit_in(wt(), "e.txt", "e\n");
  git(wt(), {"checkout", "-q", "feature"});
  // The record names the same slot and is stored as closed, which tells the rescue that `earlier`
  // belongs to a former session and is not stray.
  Record earlier = w.record("s-000000000001", slot, 1, "earlier");
  earlier.state = SessionState::Closed;
  ASSERT_TRUE(create_session_record(earlier).ok());

  auto in_slot = rescue_stray_branches(rec());
  ASSERT_TRUE(in_slot.ok()) << in_slot.error().fmt();
  EXPECT_TRUE(in_slot->empty());

  Record run_clone = rec();
  // Without a slot number the same clone is treated as a run clone. The closed record then no
  // longer excuses the branch, and its one commit is rescued.
  run_clone.slot.reset();
  auto in_run = rescue_stray_branches(run_clone);
  ASSERT_TRUE(in_run.ok()) << in_run.error().fmt();
  EXPECT_EQ(*in_run, (std::vector<RescuedBranch>{{"earlier", 1, true}}));
}

TEST_F(Rescue, WorkThatOriginOrTheExecutionCheckoutHoldsIsNotStray) {
  git(clone_dir(), {"branch", "pushed", "origin/main"});
  git(w.repo.work, {"checkout", "-q", "-b", "known"});
  std::string known = w.repo.commit("k.txt", "k\n");
  git(w.repo.work, {"checkout", "-q", "main"});
  // Copies the branch straight from the execution checkout into the clone without passing through
  // origin, so origin never sees its commit.
  git(clone_dir(), {"fetch", "-q", w.repo.work.string(), "known:known"});

  auto work = holds_unique_work(rec(), "refs/heads/known");
  ASSERT_TRUE(work.ok()) << work.error().fmt();
  // One commit is missing from origin, but the flag is false because the execution checkout
  // already has it. That is why the rescue below lists nothing. A branch level with origin gives
  // an empty optional instead of a zero count.
  EXPECT_EQ(*work, (UniqueWork{1, false}));
  auto none = holds_unique_work(rec(), "refs/heads/pushed");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto list = rescue_stray_branches(rec());
  ASSERT_TRUE(list.ok()) << list.error().fmt();
  EXPECT_TRUE(list->empty());
}

TEST_F(Rescue, ABranchTheExecutionCheckoutRefusesIsReportedNotCarried) {
  git(w.repo.work, {"checkout", "-q", "-b", "clash"});
  w.repo.commit("c.txt", "execution checkout's own\n");
  // Leaves `clash` before the rescue, so that the refusal comes from the two histories and not
  // from git protecting a branch that is checked out.
  git(w.repo.work, {"checkout", "-q", "main"});
  git(clone_dir(), {"branch", "clash", "origin/main"});
  git(wt(), {"checkout", "-q", "clash"});
  // Both `clash` branches start at the same commit and then differ, so neither can be
  // fast-forwarded to the other. The call still succeeds, and the refusal shows only as false in
  // the list.
  w.commit_in(wt(), "c.txt", "clone's own\n");
  git(wt(), {"checkout", "-q", "feature"});
  auto list = rescue_stray_branches(rec());
  ASSERT_TRUE(list.ok()) << list.error().fmt();
  EXPECT_EQ(*list, (std::vector<RescuedBranch>{{"clash", 1, false}}));
}

// ---- the refusal

TEST(UnreachableWorkRefusal, Texts) {
  Record r;
  r.token = "s-0123456789ab";
  r.branch = "korvel/s-0123456789ab";
  r.worktree = "/h/pool/1/worktree";
  r.clone = "/h/pool/1/clone";
  // The space in this path tests quoting: the path appears bare in the prose but in single quotes
  // inside the suggested command.
  r.execution_checkout = "/src/my tool";
  const std::string head =
      "session \"s-0123456789ab\" was not closed: its worktree /h/pool/1/worktree holds work its branch "
      "\"korvel/s-0123456789ab\" does not carry \u2014 ";
  const std::string tail =
      " See what is preserved and the verb that lands each branch with `korvel recoverable`, then re-run `korvel "
      "session close s-0123456789ab`, which releases the worktree once the work is reachable outside it";

  Error one = unreachable_work_refusal(r, {{"stray", 1, true}});
  EXPECT_EQ(one.kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(one.message(), head + "1 commit on stray \u2014 and removing the worktree is what would have made it "
                                  "unreachable. All of it has been copied into /src/my tool." + tail);

  // The total is 2 + 1 + 4 = 7 commits. Two branches were refused; the sentence names both, but
  // the sample command imports only the first, b.
  Error three = unreachable_work_refusal(r, {{"a", 2, true}, {"b", 1, false}, {"c", 4, false}});
  EXPECT_EQ(three.message(),
            head + "7 commits on a, b, c \u2014 and removing the worktree is what would have made it unreachable. "
                   "/src/my tool would not take b, c, which is still only in /h/pool/1/clone; put it there under a "
                   "name that checkout will accept with `korvel import b --repo '/src/my tool' --from "
                   "/h/pool/1/clone`." + tail);
  EXPECT_EQ(three.fmt().rfind("invalid input: ", 0), 0u);

  // Eleven branches of one commit each pass the limit of ten printed names: b0 to b9 are listed
  // and b10 becomes "and 1 more", while the total still counts 11 commits.
  std::vector<RescuedBranch> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back({"b" + std::to_string(i), 1, true});
  EXPECT_NE(unreachable_work_refusal(r, eleven)
                .message()
                .find("11 commits on b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, and 1 more \u2014"),
            std::string::npos);
}

}  // namespace
}  // namespace korvel::workspace
