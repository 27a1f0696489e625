#include "workspace/place_removal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A family directory holding one place with files, a nested directory and a link out of it.
struct Family {
  Family() {
    write_file(place / "clone" / "objects" / "pack" / "p", "pack\n");
    write_file(place / "build" / "out.o", "out\n");
    write_file(outside.path() / "theirs.txt", "not the place's\n");
    fs::create_directory_symlink(outside.path(), place / "build" / "link");
  }
  TempDir dir{"korvel-family"};
  TempDir outside{"korvel-outside"};
  fs::path place = dir.path() / "7";

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(RemovePlace, TheWholePlaceGoesAndALinkInItIsNotFollowed) {
  Family f;
  EXPECT_EQ(remove_place(f.place), std::nullopt);
  EXPECT_TRUE(f.names().empty());
  EXPECT_EQ(read_file(f.outside.path() / "theirs.txt"), "not the place's\n");
}

TEST(RemovePlace, APlaceThatIsALinkIsRefusedAndItsTargetKept) {
  Family f;
  const fs::path link = f.dir.path() / "8";
  fs::create_directory_symlink(f.outside.path(), link);
  auto failure = remove_place(link);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->left, std::nullopt);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(f.outside.path() / "theirs.txt"), "not the place's\n");
}

// What a removal cut short left goes at the next pass; places and other entries stay.
TEST(FinishPlaceRemovals, OnlyWhatARemovalTookOutIsDeleted) {
  Family f;
  const fs::path left = f.dir.path() / (std::string(kRemovedPlacePrefix) + "6-1-2-3");
  write_file(left / "clone" / "half", "half deleted\n");
  write_file(f.dir.path() / (std::string(kRemovedPlacePrefix) + "not-a-directory"), "x\n");
  write_file(f.dir.path() / ".sweep-probe-1", "x\n");
  EXPECT_TRUE(is_removed_place(left));
  EXPECT_TRUE(finish_place_removals(f.dir.path()).empty());
  EXPECT_EQ(f.names(), (std::vector<std::string>{".removed-not-a-directory", ".sweep-probe-1", "7"}));
  EXPECT_TRUE(fs::exists(f.place / "build" / "out.o"));
}

TEST(RemovePlace, AMountBelowThePlaceKeepsItWhole) {
  Family f;
  const fs::path at = f.place / "build" / "mnt";
  fs::create_directories(at);
  if (test_support::run({"mount", "--bind", f.outside.path().string(), at.string()}).exit_code != 0)
    GTEST_SKIP() << "bind mounts are not allowed here";
  auto failure = remove_place(f.place);
  test_support::run({"umount", at.string()});
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->reason, "another filesystem is mounted at " + fs::weakly_canonical(at).string() +
                                 " in it, and no removal reaches into one");
  EXPECT_EQ(failure->left, std::nullopt);
  EXPECT_TRUE(fs::exists(f.place / "build" / "out.o"));
  EXPECT_EQ(read_file(f.outside.path() / "theirs.txt"), "not the place's\n");
}

// A mount made after the place left its family: the deletion stops at it, leaving the rest for the next pass.
TEST(FinishPlaceRemovals, AMountInWhatIsLeftIsNotEntered) {
  Family f;
  const fs::path left = f.dir.path() / (std::string(kRemovedPlacePrefix) + "7-1");
  fs::rename(f.place, left);
  const fs::path at = left / "build" / "mnt";
  fs::create_directories(at);
  if (test_support::run({"mount", "--bind", f.outside.path().string(), at.string()}).exit_code != 0)
    GTEST_SKIP() << "bind mounts are not allowed here";
  auto stays = finish_place_removals(f.dir.path());
  test_support::run({"umount", at.string()});
  ASSERT_EQ(stays.size(), 1u);
  EXPECT_EQ(stays[0].left, left);
  EXPECT_EQ(read_file(f.outside.path() / "theirs.txt"), "not the place's\n");
}


// A run root as a session's run clone leaves it: a clone and its linked worktree beside it.
struct RunRoot {
  RunRoot() {
    git(dir.path(), {"init", "-q", "clone"});
    write_file(clone / "a.txt", "a\n");
    git(clone, {"add", "a.txt"});
    git(clone, {"commit", "-q", "-m", "a"});
    git(clone, {"worktree", "add", "-q", "--detach", worktree.string()});
  }
  std::string worktrees() const { return test_support::git_result(clone, {"worktree", "list", "--porcelain"}).out; }
  TempDir dir{"korvel-run-root"};
  fs::path clone = dir.path() / "clone";
  fs::path worktree = dir.path() / "worktree";
};

TEST(RemoveLinkedWorktree, TheWorktreeAndTheClonesRecordOfItGo) {
  RunRoot r;
  write_file(r.worktree / "build" / "out.o", "out\n");
  EXPECT_EQ(remove_linked_worktree(r.worktree), std::nullopt);
  EXPECT_FALSE(fs::exists(r.worktree));
  EXPECT_EQ(r.worktrees().find(r.worktree.string()), std::string::npos) << r.worktrees();
  EXPECT_FALSE(fs::exists(r.clone / ".git" / "worktrees" / "worktree"));
  for (const auto& e : fs::directory_iterator(r.dir.path()))
    EXPECT_EQ(e.path().filename(), "clone") << e.path();
}

TEST(RemoveLinkedWorktree, ALockedWorktreeStaysWhole) {
  RunRoot r;
  git(r.clone, {"worktree", "lock", r.worktree.string()});
  auto failure = remove_linked_worktree(r.worktree);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->left, std::nullopt);
  EXPECT_TRUE(fs::exists(r.worktree / "a.txt"));
}

// Cut short once the worktree was out of its place: the next pass takes the clone's record of it
// out too, unless a worktree stands at that place again.
TEST(FinishRunRootRemovals, TheRecordOfAWorktreeTakenOutGoesWithIt) {
  for (const bool added_again : {false, true}) {
    SCOPED_TRACE(added_again ? "a worktree added there since" : "nothing there since");
    RunRoot r;
    fs::rename(r.worktree, r.dir.path() / (std::string(kRemovedPlacePrefix) + "worktree-1-2-3"));
    if (added_again) {
      fs::remove_all(r.clone / ".git" / "worktrees");
      git(r.clone, {"worktree", "add", "-q", "--detach", r.worktree.string()});
    }
    EXPECT_TRUE(finish_run_root_removals(r.dir.path()).empty());
    EXPECT_EQ(r.worktrees().find(r.worktree.string()) != std::string::npos, added_again) << r.worktrees();
    EXPECT_EQ(fs::exists(r.worktree / "a.txt"), added_again);
    EXPECT_FALSE(fs::exists(r.dir.path() / (std::string(kRemovedPlacePrefix) + "worktree-1-2-3")));
  }
}

}  // namespace
}  // namespace korvel::workspace
