/*
 * Tests the two write probes on real temporary directories: probe_writable answers for one
 * directory and must leave no trace in it, while probe_tree_writable answers for everything below
 * a path without following links.
 */
#include "workspace/probes.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "support/fixtures.hpp"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

TEST(Probes, WritableDirectoryKeepsItsTimesAndNoProbe) {
  TempDir dir;
  write_file(dir / "f", "x");
  // The first entry is the access time, the second the modification time. Creating or removing an
  // entry moves the modification time to now, so a probe that writes has to put these old values
  // back.
  struct timespec old[2] = {{1000000000, 5}, {1000000100, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.path().c_str(), old, 0), 0);
  EXPECT_TRUE(probe_writable(dir.path()));
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000100);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"f"});
}

TEST(Probes, TreeAnswers) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  write_file(dir / "a/b/f", "x");
  // The target does not exist, so a probe that followed the link would answer false.
  fs::create_directory_symlink("/nonexistent", dir / "a/link");
  EXPECT_TRUE(probe_tree_writable(dir.path()));
  EXPECT_TRUE(probe_tree_writable(dir / "a/b/f"));  // not a directory
  EXPECT_TRUE(probe_tree_writable(dir / "a/link"));  // a link is not followed
  EXPECT_FALSE(probe_tree_writable(dir / "missing"));
  EXPECT_FALSE(probe_writable(dir / "a/b/f"));
  EXPECT_FALSE(probe_writable(dir / "missing"));
}

}  // namespace
}  // namespace korvel::workspace
