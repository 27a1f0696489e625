/*
 * Decides which base a stacked change is published against, checked on real git history. A session
 * record first gives either a named base or a stacked one; at publication that answer is looked at
 * again and moves to the trunk once the change below has landed, whether by its own commit or by a
 * squash. The shared setup builds main, feature-a and feature-b on top of one another, and tests
 * then alter origin. They fetch after pushing so that the checkout's view of origin is current
 * before the question is put.
 */
#include "publish/change_base.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "git/git_env.hpp"
#include "support/fixtures.hpp"

namespace korvel::publish {
namespace {

namespace fs = std::filesystem;
using test_support::git;

// main on origin; feature-a (the change below) on origin; feature-b cut from feature-a's tip C.
struct Stack {
  // Order matters: `below` must be taken before feature-b gets its own commit, and the fetch must
  // come before set-head, which needs origin/main to exist in the checkout.
  Stack() {
    git_test::hermetic_process_env();
    git(repo.work, {"push", "-q", "origin", "main"});
    git(repo.work, {"checkout", "-q", "-b", "feature-a"});
    below = repo.commit("a.txt", "a\n", "feat: a");
    git(repo.work, {"push", "-q", "origin", "feature-a"});
    git(repo.work, {"checkout", "-q", "-b", "feature-b"});
    repo.commit("b.txt", "b\n", "feat: b");
    git(repo.work, {"fetch", "-q", "origin"});
    // Records the remote's default branch. This is the trunk that session_change_base compares
    // with the record's change_base.
    git(repo.work, {"remote", "set-head", "origin", "main"});
    record.token = "s-0123456789ab";
    record.branch = "feature-b";
    record.base = "main";
    // The record names two bases: `base` is the trunk and `change_base` the branch directly below.
    // Where the tests drop the second, the first is used.
    record.change_base = "feature-a";
    record.stack_tip = below;
    record.clone = repo.work;
    record.publication_checkout = repo.work;
  }
  // Lands feature-a on origin's main as one squashed commit, as a host's squash merge does.
  void land_below_by_squash() {
    git(repo.work, {"fetch", "-q", "origin"});
    // -B resets `landing` to origin/main if it exists already, so leftovers from an earlier call
    // cannot slip into the squash.
    git(repo.work, {"checkout", "-q", "-B", "landing", "origin/main"});
    // The squash gives main feature-a's content without `below` in its history, so the landing can
    // be recognised by content but not by ancestry.
    git(repo.work, {"merge", "-q", "--squash", "feature-a"});
    git(repo.work, {"commit", "-q", "-m", "feat: a (#1)"});
    git(repo.work, {"push", "-q", "origin", "landing:main"});
    // Puts the checkout back on feature-b, so callers find the same branch checked out as before.
    git(repo.work, {"checkout", "-q", "feature-b"});
    git(repo.work, {"fetch", "-q", "origin"});
  }
  test_support::RepoFixture repo;
  workspace::Record record;
  // The commit feature-b was cut from, which is also feature-a's tip.
  std::string below;
};

// GoogleTest builds a new fixture for each test, so changes to origin do not leak between them.
// Stack stays a separate struct because the table test below also needs a new one for each row.
class ChangeBases : public ::testing::Test, protected Stack {};

TEST_F(ChangeBases, StackedOnlyWhenTheRecordNamesATipAndTheTrunkDiffers) {
  auto stacked = session_change_base(record, repo.work);
  ASSERT_TRUE(stacked.ok()) << stacked.error().fmt();
  EXPECT_EQ(*stacked, (ChangeBase{ChangeBase::Stacked{"feature-a", "main", below}}));
  EXPECT_EQ(stacked->base_name(), "feature-a");

  // Now the default branch is feature-a itself. With the base below equal to the trunk there is no
  // stack left, and the result is a plain named base although the record still has a tip.
  git(repo.work, {"remote", "set-head", "origin", "feature-a"});
  EXPECT_EQ(*session_change_base(record, repo.work), ChangeBase::named("feature-a"));
}

// The made-up paths would fail if git were run on them. The name comes from change_base when set,
// giving feature-a, and from base otherwise, giving main.
TEST_F(ChangeBases, WithoutATipTheBaseIsNamedAndGitIsNotAsked) {
  record.stack_tip.reset();
  record.clone = "/nonexistent/clone";
  const fs::path nowhere = "/nonexistent/checkout";
  EXPECT_EQ(*session_change_base(record, nowhere), ChangeBase::named("feature-a"));
  record.change_base.reset();
  EXPECT_EQ(*session_change_base(record, nowhere), ChangeBase::named("main"));
}

// The record does hold a tip, but without a known trunk it cannot be told whether this is a stack,
// so the result falls back to the name instead of failing.
TEST_F(ChangeBases, AnUnreadableDefaultBranchPublishesByName) {
  auto r = session_change_base(record, repo.dir.path() / "not-a-checkout");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(*r, ChangeBase::named("feature-a"));
}

TEST_F(ChangeBases, ATipTheCloneLacksIsRefusedWithTheWayOut) {
  // Forty characters make a well-formed commit id, so the refusal comes from the object being
  // absent and not from its shape.
  record.stack_tip = std::string(40, 'f');
  // The space shows that the suggested command quotes its path. The message uses two paths: the
  // clone that was searched, and this checkout for --repo.
  record.publication_checkout = "/places/with space";
  auto r = session_change_base(record, repo.work);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message(),
            "the record for session s-0123456789ab names " + std::string(40, 'f') +
                " as the commit branch feature-b was cut from, and the clone at " + repo.work.string() +
                " does not have it, so nothing can tell which of that branch's commits belong to the change below "
                "it. The branch is whole — publish it by name with `korvel publish-branch feature-b --repo "
                "'/places/with space'`, which reads the stack off the branch instead");
}

// Before the landing the stacked base is kept and no tip comes with it. Afterwards the base is
// main, paired with `below`, the tip of the change that landed.
TEST_F(ChangeBases, OnceTheChangeBelowLandsThePublicationGoesAgainstTheTrunk) {
  const ChangeBase stacked{ChangeBase::Stacked{"feature-a", "main", below}};
  auto before = publication_change_base(repo.work, "feature-b", stacked);
  ASSERT_TRUE(before.ok()) << before.error().fmt();
  EXPECT_EQ(*before, (PublicationBase{stacked, std::nullopt}));

  // Pushing feature-a straight onto main is a fast-forward, so `below` itself enters main's
  // history.
  git(repo.work, {"push", "-q", "origin", "feature-a:main"});
  git(repo.work, {"fetch", "-q", "origin"});
  auto after = publication_change_base(repo.work, "feature-b", stacked);
  ASSERT_TRUE(after.ok()) << after.error().fmt();
  EXPECT_EQ(*after, (PublicationBase{ChangeBase::named("main"), below}));

  // A named base is kept; a question that fails is the error.
  EXPECT_EQ(*publication_change_base(repo.work, "feature-b", ChangeBase::named("main")),
            (PublicationBase{ChangeBase::named("main"), std::nullopt}));
  // Replaces the check that asks git, to show that its error is passed on and not taken as "not
  // landed".
  auto failing = [](const fs::path&, const std::string&, const std::string&, const std::string&) -> Result<bool> {
    return Error::InvalidInput("no git");
  };
  EXPECT_EQ(publication_change_base(repo.work, "feature-b", stacked, failing).error().message(), "no git");
}

// Same result as for the fast-forward, although `below` is not an ancestor of origin/main this
// time.
TEST_F(ChangeBases, AChangeBelowLandedBySquashMovesThePublicationToTheTrunk) {
  const ChangeBase stacked{ChangeBase::Stacked{"feature-a", "main", below}};
  land_below_by_squash();
  auto after = publication_change_base(repo.work, "feature-b", stacked);
  ASSERT_TRUE(after.ok()) << after.error().fmt();
  EXPECT_EQ(*after, (PublicationBase{ChangeBase::named("main"), below}));
}

// Each case shapes the base, then asks about feature-b stacked on `below`: whether the base
// carries it by content only, and whether it carries it at all.
TEST_F(ChangeBases, WhetherTheBaseCarriesTheChangeBelow) {
  struct Case {
    const char* name;
    std::function<void(Stack&)> shape;
    std::string base;
    std::string branch;
    // True when the base matches by content alone. The row with the commit in the base's history
    // expects false here and true for `carried`, so the two answers must not be swapped.
    bool by_content;
    bool carried;
  };
  auto nothing = [](Stack&) {};
  const std::vector<Case> cases = {
      {"a base missing everywhere", nothing, "gone", "feature-b", false, false},
      {"a base without the change", nothing, "main", "feature-b", false, false},
      {"the change in the base's history",
       [](Stack& t) {
         git(t.repo.work, {"push", "-q", "origin", "feature-a:main"});
         git(t.repo.work, {"fetch", "-q", "origin"});
       },
       "main", "feature-b", false, true},
      {"the change squashed into the base", [](Stack& t) { t.land_below_by_squash(); }, "main", "feature-b",
       true, true},
      {"the squashed file changed again on the base",
       [](Stack& t) {
         t.land_below_by_squash();
         git(t.repo.work, {"checkout", "-q", "landing"});
         // The base's a.txt no longer reads as `below` left it, so the content match fails and the
         // landed change is not recognised.
         t.repo.commit("a.txt", "a, then more\n", "fix: a again");
         git(t.repo.work, {"push", "-q", "origin", "landing:main"});
         git(t.repo.work, {"checkout", "-q", "feature-b"});
         git(t.repo.work, {"fetch", "-q", "origin"});
       },
       "main", "feature-b", false, false},
      {"a branch rebased off the commit",
       [](Stack& t) {
         t.land_below_by_squash();
         // Moves feature-b's own commit onto origin/main and leaves `below` out of its history.
         // Main does hold the squashed change, but the branch no longer contains that commit, so
         // both answers are false.
         git(t.repo.work, {"rebase", "-q", "--onto", "origin/main", t.below, "feature-b"});
       },
       "main", "feature-b", false, false},
      {"a base known only as a local branch",
       [](Stack& t) {
         t.land_below_by_squash();
         // There is no origin/trunk, so the base has to be found as a local branch.
         git(t.repo.work, {"branch", "-q", "trunk", "origin/main"});
       },
       "trunk", "feature-b", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shaping step rewrites origin and the branches, so a row cannot share a repository with
    // another.
    Stack t;
    c.shape(t);
    auto by_content = base_contains_commit(t.repo.work, c.branch, c.base, t.below);
    ASSERT_TRUE(by_content.ok()) << by_content.error().fmt();
    EXPECT_EQ(*by_content, c.by_content);
    auto carried = base_carries_change_below(t.repo.work, c.branch, c.base, t.below);
    ASSERT_TRUE(carried.ok()) << carried.error().fmt();
    EXPECT_EQ(*carried, c.carried);
  }
}

}  // namespace
}  // namespace korvel::publish
