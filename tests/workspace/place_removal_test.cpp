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

}  // namespace
}  // namespace korvel::workspace
