// The sessions, run roots and slots a branch leaves behind.

#include <gtest/gtest.h>

#include "retire/branch_workspaces.hpp"
#include "retire/retire_world.hpp"
#include "workspace/liveness.hpp"

namespace korvel::retire::testing {
namespace {

class BranchWorkspacesTest : public RetireWorld {};

std::vector<std::string> tokens(const BranchWorkspaces& w) {
  std::vector<std::string> out;
  for (const auto& r : w.sessions) out.push_back(r.token);
  return out;
}

// A session counts as in use only if both the owner's pid and its recorded start time match a
// running process. Of the six records, the live one and the one on another branch must be left
// out.
TEST_F(BranchWorkspacesTest, SessionsWhoseOwnerDoesNotRunAndTheirRunRoots) {
  auto live = world.lay_out("s-00000000000a", "feature");
  live.owner_pid = workspace::current_owner_pid();
  live.owner_started = workspace::current_owner_started();
  world.store(live);
  auto reused = world.lay_out("s-00000000000b", "feature");
  reused.owner_pid = workspace::current_owner_pid();
  reused.owner_started = *workspace::current_owner_started() + 1;  // the pid now belongs to another process
  world.store(reused);
  auto closed = world.lay_out("s-00000000000c", "feature");
  closed.state = workspace::SessionState::Closed;
  world.store(closed);
  // Made with `record` instead of `lay_out`, so no run root exists: the session must be listed,
  // but its run root must not.
  auto removed = world.record("s-00000000000d", "feature");  // its run root is gone
  world.store(removed);
  auto other_branch = world.lay_out("s-00000000000e", "other");
  auto unstarted = world.lay_out("s-00000000000f", "feature");
  unstarted.owner_pid = workspace::current_owner_pid();
  // The pid does run, but without a start time it cannot be tied to the owner, so the session is
  // treated as not in use.
  unstarted.owner_started.reset();
  world.store(unstarted);
  // Idle past the age floor, so that only the owner says which are in use.
  for (const char* token : {"s-00000000000a", "s-00000000000b", "s-00000000000c", "s-00000000000d",
                            "s-00000000000e", "s-00000000000f"})
    test_support::age_session(world.home.path(), token, std::chrono::hours(48));

  auto c = census();
  ASSERT_TRUE(c.ok());
  auto w = run_roots_of_branch(*c, "feature", {});
  EXPECT_EQ(tokens(w), (std::vector<std::string>{"s-00000000000b", "s-00000000000c", "s-00000000000d",
                                                 "s-00000000000f"}));
  EXPECT_EQ(w.run_roots, (std::vector<fs::path>{reused.run_root, closed.run_root, unstarted.run_root}));
  EXPECT_TRUE(w.slots.empty());
}

// Session records can name any path as their run root. Each row names one that exists but does not
// resolve to a place below `runs`: by way of `..`, through a symlink, directly, or as `runs`
// itself.
TEST_F(BranchWorkspacesTest, ARunRootOutsideTheRunsDirectoryIsNeverOffered) {
  fs::path outside = world.home.path() / "precious";
  fs::create_directories(outside);
  fs::create_directories(family() / "runs");
  fs::create_directory_symlink(outside, family() / "runs" / "link");
  struct Case {
    const char* token;
    fs::path run_root;
  };
  const std::vector<Case> cases{
      {"s-000000000001", family() / "runs" / ".." / ".." / ".." / "precious"},
      {"s-000000000002", family() / "runs" / "link"},
      {"s-000000000003", outside},
      {"s-000000000004", family() / "runs"},
  };
  for (const auto& k : cases) {
    auto r = world.record(k.token, "feature");
    r.run_root = k.run_root;
    world.store(r);
    test_support::age_session(world.home.path(), k.token, std::chrono::hours(48));
  }
  // Shows that the `..` path really reaches `precious`. The first `..` leads back to the family
  // directory and the next two up to the home directory. Without this check, the empty result
  // below could simply mean a missing directory.
  ASSERT_TRUE(fs::is_directory(cases[0].run_root));
  auto c = census();
  ASSERT_TRUE(c.ok());
  auto w = run_roots_of_branch(*c, "feature", {});
  // The sessions are still reported; only their run roots are withheld.
  EXPECT_EQ(w.sessions.size(), cases.size());
  EXPECT_TRUE(w.run_roots.empty());
}

TEST_F(BranchWorkspacesTest, SlotsThatHoldACopyOrHaveTheBranchCheckedOutOnce) {
  fs::path both = make_slot("1", "feature");        // a copy in its clone and checked out
  fs::path checked = make_slot("2");                // checked out only: its clone lacks the branch
  // Detaching takes the worktree off its branch, so that slot 2 can be given `feature` through its
  // HEAD file alone.
  git(checked / "worktree", {"checkout", "-q", "--detach"});
  fs::path copy_only = make_slot("3");              // a copy in its clone, another worktree state
  // Creates the ref without checking it out, so this slot can be found only through its copy.
  git(copy_only / "clone", {"branch", "feature", "origin/main"});
  // Taken before the HEAD of slot 2 is rewritten, so that checkout has to be noticed after the
  // census.
  auto c = census();
  ASSERT_TRUE(c.ok());
  // The worktree of slot 2 takes the branch without its clone listing it as a copy.
  write_file(checked / "clone" / ".git" / "worktrees" / "worktree" / "HEAD", "ref: refs/heads/feature\n");

  auto copies = branch_copies(*c, "feature", false, false);
  auto w = run_roots_of_branch(*c, "feature", copies.copies);
  // Slots with a copy come first, then those that only have the branch checked out, which puts
  // slot 3 before slot 2. `both` qualifies in both ways but appears once.
  EXPECT_EQ(w.slots, (std::vector<fs::path>{both, copy_only, checked}));
  auto without = run_roots_of_branch(*c, "feature", {});
  // With no copies passed in, only checkouts count, and slot 3 drops out.
  EXPECT_EQ(without.slots, (std::vector<fs::path>{both, checked}));
}

// Both paths are resolved before they are compared, so a trailing slash makes no difference and
// `runs/a/../../out` counts as `out`. A directory does not lie inside itself, and `runsx` does not
// pass merely because its name starts with `runs`.
TEST(LiesInside, ComparesResolvedPaths) {
  test_support::TempDir dir;
  fs::create_directories(dir / "runs" / "a");
  fs::create_directories(dir / "out");
  EXPECT_TRUE(lies_inside(dir / "runs" / "a", dir / "runs"));
  EXPECT_TRUE(lies_inside(dir / "runs" / "a" / "", dir / "runs/"));
  EXPECT_FALSE(lies_inside(dir / "runs", dir / "runs"));
  EXPECT_FALSE(lies_inside(dir / "runs" / "a" / ".." / ".." / "out", dir / "runs"));
  EXPECT_FALSE(lies_inside(dir / "runsx", dir / "runs"));
}

}  // namespace
}  // namespace korvel::retire::testing
