/*
 * Checks which copies of a branch locate_branch_copies reports as that branch appears, moves and
 * diverges across two checkouts and their origin. The result has two optional slots, a local copy
 * with its checkout and an origin copy without one, and copies() lists them in that order. Each
 * test changes one world step by step, so a later expectation relies on the git commands before
 * it.
 */
#include "branch_locate/locate_branch_copies.hpp"

#include <gtest/gtest.h>

#include "workspace/places_world.hpp"

namespace korvel::branch_locate {
namespace {

using test_support::git;
using workspace::BranchContinuation;
using workspace::ContinuedCopy;
using workspace::places_test::Registered;

TEST(LocateBranchCopies, NoneLocalOriginAndBoth) {
  Registered w;
  auto none = locate_branch_copies(w.reg, w.resolved, w.work(), "feature", "main");
  ASSERT_TRUE(none.ok()) << none.error().fmt();
  EXPECT_TRUE(none->fresh());

  // Only in the second registered checkout: one local copy there.
  std::string tip = w.commit_on(w.second, "feature", "a.txt");
  auto local = locate_branch_copies(w.reg, w.resolved, w.work(), "feature", "main");
  ASSERT_TRUE(local.ok()) << local.error().fmt();
  EXPECT_EQ(*local, (BranchContinuation{ContinuedCopy{tip, w.second}, std::nullopt}));

  // Pushed and fetched into the execution checkout: local first, origin second.
  git(w.second, {"push", "-q", "origin", "feature"});
  git(w.work(), {"fetch", "-q", "origin"});
  auto both = locate_branch_copies(w.reg, w.resolved, w.work(), "feature", "main");
  ASSERT_TRUE(both.ok()) << both.error().fmt();
  // Both copies sit at the same tip and both are still listed; equal commits are not merged into
  // one entry.
  EXPECT_EQ(both->copies(), (std::vector<ContinuedCopy>{{tip, w.second}, {tip, std::nullopt}}));

  // Only on origin: one copy without a place.
  git(w.second, {"branch", "-q", "-D", "feature"});
  auto origin = locate_branch_copies(w.reg, w.resolved, w.work(), "feature", "main");
  ASSERT_TRUE(origin.ok()) << origin.error().fmt();
  EXPECT_EQ(*origin, (BranchContinuation{std::nullopt, ContinuedCopy{tip, std::nullopt}}));
}

TEST(LocateBranchCopies, TheCopyCarryingTheOtherAndTheDivergedRefusal) {
  Registered w;
  std::string first = w.commit_on(w.work(), "feature", "a.txt");
  // Fetches by path, not through origin, so the second checkout gains a local branch while origin
  // has none. That is why the origin slot is expected empty below.
  git(w.second, {"fetch", "-q", w.work().string(), "feature:feature"});
  std::string later = w.commit_on(w.second, "feature", "b.txt");
  auto carried = locate_branch_copies(w.reg, w.resolved, w.work(), "feature", "main");
  ASSERT_TRUE(carried.ok()) << carried.error().fmt();
  EXPECT_EQ(*carried, (BranchContinuation{ContinuedCopy{later, w.second}, std::nullopt}));

  // The first checkout moves on apart: neither copy carries the other.
  w.commit_on(w.work(), "feature", "c.txt");
  (void)first;
  // From the shared a.txt commit one copy added b.txt and the other c.txt, so each holds a commit
  // the other lacks.
  auto refused = locate_branch_copies(w.reg, w.resolved, w.work(), "feature", "main");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  const std::string& m = refused.error().message();
  EXPECT_NE(m.find("no copy of it carries the rest"), std::string::npos) << m;
  EXPECT_TRUE(m.ends_with("and then open this session again, which continues the copy that is left")) << m;
}

}  // namespace
}  // namespace korvel::branch_locate
