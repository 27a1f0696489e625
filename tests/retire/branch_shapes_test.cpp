// Branch shapes against the judge, each with the verdict it must get. A branch that still holds
// work anywhere on this host must be kept; a branch whose work is provably in the base must be
// retirable. Judging itself must leave every ref, worktree and stash as it found them.

#include <gtest/gtest.h>

#include "retire/branch_world.hpp"

namespace korvel::retire {
namespace {

using records::KeepReason;
using records::RetirementClass;
using test_support::BranchWorld;
using test_support::git;
namespace fs = std::filesystem;

void rebase_stopped_at_first_commit(const fs::path& wt) {
  auto env = test_support::hermetic_git_env();
  env["GIT_SEQUENCE_EDITOR"] = "sed -i 1s/^pick/edit/";
  auto r = test_support::run({"git", "rebase", "-q", "-i", "HEAD~1"}, wt, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// One row of the table. `arrange` gets a fresh world and has to build its state around a branch
// named `feat`, because that is the name the test judges.
struct Shape {
  const char* name;
  std::function<void(BranchWorld&)> arrange;
  RetirementClass klass;
  // Empty for the retirable rows, and compared as strictly as a given reason.
  std::optional<KeepReason> reason;
};

const Shape kShapes[] = {
    // ---- must keep ----
    {"an extra commit after the squash",
     [](BranchWorld& w) {
       w.work_on("feat", {"a.txt"});
       w.land("feat", {}, "feat (#1)", true);
       git(w.checkout, {"checkout", "-q", "feat"});
       // This commit is made after the landing and is not pushed, so the local `feat` is the one
       // place that holds it.
       w.commit(w.checkout, "extra.txt", "more\n");
       git(w.checkout, {"checkout", "-q", "main"});
     },
     RetirementClass::Keep, KeepReason::UnmergedUniqueCommits},
    {"merged, then extended",
     [](BranchWorld& w) {
       w.work_on("feat", {"a.txt"});
       w.land("feat", {}, "feat (#1)", true);
       git(w.checkout, {"checkout", "-q", "feat"});
       w.commit(w.checkout, "b.txt", "after the merge\n");
       // Unlike in the row above, the extra commit also reaches origin. Being pushed does not
       // count as being merged, so the reason stays the same.
       git(w.checkout, {"push", "-q", "origin", "feat"});
       git(w.checkout, {"checkout", "-q", "main"});
     },
     RetirementClass::Keep, KeepReason::UnmergedUniqueCommits},
    {"an unpushed copy in another registered checkout",
     [](BranchWorld& w) {
       w.work_on("feat", {"a.txt"});
       const fs::path other = w.dir.path() / "other";
       git(w.dir.path(), {"clone", "-q", w.origin.string(), other.string()});
       git(other, {"checkout", "-q", "-b", "feat", "origin/feat"});
       w.commit(other, "b.txt", "only here\n");
       // Moves this clone off `feat`, so its copy is a plain ref that is not checked out. The
       // verdict then has to come from the unpushed commit, not from a checkout.
       git(other, {"checkout", "-q", "-b", "elsewhere", "origin/main"});
       w.places.push_back({other, records::HolderKind::Checkout});
       w.land("feat", {}, "feat (#1)", true);
     },
     RetirementClass::Keep, KeepReason::UnmergedUniqueCommits},
    {"a copy mid-rebase",
     [](BranchWorld& w) {
       w.work_on("feat", {"a.txt", "b.txt"});
       w.land("feat", {}, "feat (#1)", true);
       git(w.checkout, {"checkout", "-q", "feat"});
       // During a rebase HEAD is detached and no longer names `feat`, yet the branch still has to
       // count as checked out.
       rebase_stopped_at_first_commit(w.checkout);
       // The commit goes onto the detached HEAD. The `feat` ref does not move until the rebase
       // finishes, so looking at the ref alone would miss this work.
       w.commit(w.checkout, "c.txt", "work during the rebase\n");
     },
     RetirementClass::Keep, KeepReason::CheckedOut},
    {"a run clone's worktree mid-rebase",
     [](BranchWorld& w) {
       w.work_on("feat", {"a.txt", "b.txt"});
       const fs::path root = w.run_clone("r1", "feat");
       w.land("feat", {}, "feat (#1)", true);
       // The same stopped rebase gives `DirtyWorktree` here, where the registered checkout gave
       // `CheckedOut`.
       rebase_stopped_at_first_commit(root / "wt");
     },
     RetirementClass::Keep, KeepReason::DirtyWorktree},
    {"a dirty worktree on the branch in a run clone",
     [](BranchWorld& w) {
       w.work_on("feat", {"a.txt"});
       const fs::path root = w.run_clone("r1", "feat");
       // The file is untracked, and that is enough for the worktree to count as dirty even though
       // the branch itself has landed.
       test_support::write_file(root / "wt" / "new.txt", "uncommitted\n");
       w.land("feat", {}, "feat (#1)", true);
     },
     RetirementClass::Keep, KeepReason::DirtyWorktree},
    {"a forged landed-commit trailer",
     [](BranchWorld& w) {
       const std::string tip = w.work_on("feat", {"victim.txt"});
       w.work_on("other", {"o.txt"});
       // The message of a commit on the base names the tip of `feat`, but `victim.txt` never
       // landed. The trailer alone must not make the branch retirable.
       w.land("other", {}, "other (#2)\n\nKorvel-Landed-Commit: " + tip, true);
     },
     RetirementClass::Keep, KeepReason::UnmergedUniqueCommits},
    {"the branch checked out in the registered checkout",
     [](BranchWorld& w) {
       w.work_on("feat", {"a.txt"});
       w.land("feat", {}, "feat (#1)", true);
       git(w.checkout, {"checkout", "-q", "feat"});
     },
     RetirementClass::Keep, KeepReason::CheckedOut},
    // ---- must be retirable ----
    // Wholly inside the base: kept, nothing of it is outside.
    {"merged by a merge commit",
     [](BranchWorld& w) {
       w.work_on("feat", {"a.txt"});
       // `--no-ff` records the tip of `feat` as a parent of the merge commit, so the whole branch
       // is reachable from the base.
       w.land("feat", {"--no-ff"}, "Merge feat");
     },
     RetirementClass::Keep, KeepReason::IsBase},
    {"squash-merged with identical content",
     [](BranchWorld& w) {
       w.work_on("feat", {"a.txt", "b.txt"});
       // Moves the base before the landing. The base then holds `z.txt`, which `feat` lacks, so
       // comparing the two whole trees could not show that the work has landed.
       w.land_commit("z.txt", "the base moved\n", "elsewhere");
       w.land("feat", {}, "feat (#1)", true);
     },
     RetirementClass::Retirable, std::nullopt},
    {"rebased and merged",
     [](BranchWorld& w) {
       w.work_on("feat", {"a.txt"});
       w.land_commit("z.txt", "the base moved\n", "elsewhere");
       git(w.lander, {"checkout", "-q", "-B", "feat", "origin/feat"});
       // As the base has moved, the rebase creates new commits with new ids, and the original tip
       // of `feat` does not become an ancestor of the base. Without the extra base commit, the
       // fast-forward would land the very same commits.
       git(w.lander, {"rebase", "-q", "main"});
       git(w.lander, {"checkout", "-q", "main"});
       git(w.lander, {"merge", "-q", "--ff-only", "feat"});
       git(w.lander, {"push", "-q", "origin", "main"});
       w.fetch();
     },
     RetirementClass::Retirable, std::nullopt},
    {"merged with -s ours",
     [](BranchWorld& w) {
       w.work_on("feat", {"a.txt"});
       // The `ours` strategy records `feat` as a parent but drops its changes, so `a.txt` is not
       // in the base's tree. The tip is still an ancestor, and that alone decides the reason.
       w.land("feat", {"-s", "ours"}, "ours");
     },
     RetirementClass::Keep, KeepReason::IsBase},
    // No session of the branch owns these run clones, so finishing a retirement leaves them as
    // they are: what they hold besides the branch stays there, and the branch may go.
    {"an unowned run clone holding a stash",
     [](BranchWorld& w) {
       w.work_on("feat", {"a.txt"});
       const fs::path root = w.run_clone("r1", "feat");
       test_support::write_file(root / "wt" / "a.txt", "stashed edit\n");
       // `a.txt` is tracked, so a plain stash takes the edit and leaves the worktree clean.
       // Otherwise this would be the dirty worktree case.
       git(root / "wt", {"stash", "-q"});
       w.land("feat", {}, "feat (#1)", true);
     },
     RetirementClass::Retirable, std::nullopt},
    {"detached commits in an unowned run clone's worktree",
     [](BranchWorld& w) {
       w.work_on("feat", {"a.txt"});
       const fs::path root = w.run_clone("r1", "feat");
       // After detaching, the next commit belongs to no branch, and the clone's `feat` stays at
       // the landed tip.
       git(root / "wt", {"checkout", "-q", "--detach"});
       w.commit(root / "wt", "d.txt", "detached work\n");
       w.land("feat", {}, "feat (#1)", true);
     },
     RetirementClass::Retirable, std::nullopt},
    {"a linked worktree on another branch in an unowned run clone",
     [](BranchWorld& w) {
       w.work_on("feat", {"a.txt"});
       const fs::path root = w.run_clone("r1", "feat");
       // The new worktree starts from `origin/main` on its own branch, so the commit below adds
       // nothing to `feat`.
       git(root / "clone", {"worktree", "add", "-q", (root / "wt2").string(), "-b", "other", "origin/main"});
       w.commit(root / "wt2", "o.txt", "other work\n");
       w.land("feat", {}, "feat (#1)", true);
     },
     RetirementClass::Retirable, std::nullopt},
    {"a landed run clone whose worktree is clean",
     [](BranchWorld& w) {
       w.work_on("feat", {"a.txt"});
       // The plain case for the rows above: a clean worktree on the branch in a run clone does not
       // block retirement, although the registered checkout does.
       w.run_clone("r1", "feat");
       w.land("feat", {}, "feat (#1)", true);
     },
     RetirementClass::Retirable, std::nullopt},
};

class BranchShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(BranchShapes, GetTheirVerdictAndJudgingChangesNothing) {
  const Shape& shape = GetParam();
  BranchWorld world;
  shape.arrange(world);
  // Taken after `arrange`, so the comparison at the end covers only what judging did.
  const std::string before = world.snapshot();
  const JudgedBranch judged = world.judge("feat");
  EXPECT_EQ(judged.retirement.klass, shape.klass)
      << shape.name << ": reason "
      << (judged.retirement.reason ? std::string(records::word(*judged.retirement.reason)) : "none")
      << (judged.retirement.cause ? " cause " + judged.retirement.cause->error : "");
  EXPECT_EQ(judged.retirement.reason, shape.reason) << shape.name;
  if (shape.klass == RetirementClass::Retirable) {
    EXPECT_TRUE(judged.retirement.proof.has_value()) << shape.name;
  }
  EXPECT_EQ(world.snapshot(), before) << shape.name;
}

INSTANTIATE_TEST_SUITE_P(Judge, BranchShapes, ::testing::ValuesIn(kShapes), [](const auto& info) {
  std::string name;
  // Test names may hold only letters, digits and underscores. Two shapes whose names differ only
  // in punctuation or spaces would end up equal, and GoogleTest refuses duplicates. The cast is
  // needed because `isalnum` is undefined for negative values.
  for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

}  // namespace
}  // namespace korvel::retire
