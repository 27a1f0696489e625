/*
 * Checks how the home directory is chosen from KORVEL_HOME and HOME, how a leading ~ is expanded,
 * and that a file is replaced whole by moving a temporary sibling over it. The write tests work in
 * temporary directories, and two of them look for leftover dot files, since a temporary's name
 * starts with a dot. The last one runs the proc_child tool, kills it while it rewrites a file and
 * reads what stayed behind.
 */
#include "home_files/home_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "platform/process.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

using namespace korvel;
using korvel::test_support::ScopedEnv;
using korvel::test_support::TempDir;
namespace fs = std::filesystem;

TEST(HomeDir, Table) {
  struct Case {
    // An unset KORVEL_HOME falls back to .korvel under HOME, while one set to nothing is refused,
    // even with HOME at /h.
    std::optional<std::string> korvel_home, home;
    std::optional<std::string> path;  // nullopt: fails with `error`
    std::string error;
  } cases[] = {
      {"/x/k", "/h", "/x/k", ""},
      // A relative home names a directory of the working directory, and every path kept from it is whole.
      {"rel/home", "/h", fs::current_path().string() + "/rel/home", ""},
      {"rel/home/.", "/h", fs::current_path().string() + "/rel/home", ""},
      {std::nullopt, "relh", fs::current_path().string() + "/relh/.korvel", ""},
      {std::nullopt, "/h", "/h/.korvel", ""},
      {"", "/h", std::nullopt, "invalid input: KORVEL_HOME is set but empty; unset it or give it a directory"},
      {std::nullopt, "", std::nullopt, "invalid input: cannot find a home directory; set KORVEL_HOME to a directory"},
      {std::nullopt, std::nullopt, std::nullopt,
       "invalid input: cannot find a home directory; set KORVEL_HOME to a directory"},
      // A home that is not UTF-8 could not be named to git or in a record without being renamed.
      {"/tmp/k\xff\xfeh", "/h", std::nullopt,
       "invalid input: KORVEL_HOME is not valid UTF-8 (\"/tmp/k\uFFFD\uFFFDh\"); give it a directory whose path is"},
      {std::nullopt, "/home/\xc3", std::nullopt,
       "invalid input: the home directory \"/home/\uFFFD\" is not valid UTF-8; set KORVEL_HOME to a directory whose "
       "path is"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KORVEL_HOME", c.korvel_home);
    env.set("HOME", c.home);
    auto r = home_files::home_dir();
    if (c.path) {
      ASSERT_TRUE(r.ok()) << r.error().fmt();
      EXPECT_EQ(r->string(), *c.path);
      EXPECT_EQ(home_files::workspaces_dir()->string(), *c.path + "/workspaces");
    } else {
      ASSERT_FALSE(r.ok());
      // Bytes that are not UTF-8 are shown as U+FFFD, one for each: \xff\xfe gives two, so the
      // message itself stays valid text.
      EXPECT_EQ(r.error().fmt(), c.error);
      EXPECT_EQ(r.error().exit_code(), 2);
    }
  }
}

// A ~ followed by / at the very start is what gets replaced; ~ alone, ~bob and a ~ further in stay
// as written.
TEST(ExpandTilde, Table) {
  ScopedEnv env("HOME", "/home/a");
  EXPECT_EQ(home_files::expand_tilde("~/rules/base.yml").string(), "/home/a/rules/base.yml");
  EXPECT_EQ(home_files::expand_tilde("~").string(), "~");
  EXPECT_EQ(home_files::expand_tilde("~\\x").string(), "~\\x");
  EXPECT_EQ(home_files::expand_tilde("~bob/x").string(), "~bob/x");
  EXPECT_EQ(home_files::expand_tilde("a/~/b").string(), "a/~/b");
  // Replacing ~ with an empty HOME would turn ~/x into /x at the root, so the path is left alone.
  env.set("HOME", "");
  EXPECT_EQ(home_files::expand_tilde("~/x").string(), "~/x");
  env.set("HOME", std::nullopt);
  EXPECT_EQ(home_files::expand_tilde("~/x").string(), "~/x");
}

namespace {
std::vector<std::string> dot_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string()[0] == '.') out.push_back(e.path().filename().string());
  return out;
}
}  // namespace

TEST(WriteAtomically, CreatesParentsReplacesAndLeavesNoTemporary) {
  TempDir dir;
  fs::path target = dir / "a/b/registry.json";
  ASSERT_TRUE(home_files::write_atomically(target, "one").ok());
  EXPECT_EQ(test_support::read_file(target), "one");
  // The length is given because a literal read as a C string would end at the NUL, after one byte
  // of the four.
  ASSERT_TRUE(home_files::write_atomically(target, std::string("t\0wo", 4)).ok());
  EXPECT_EQ(test_support::read_file(target), std::string("t\0wo", 4));
  ASSERT_TRUE(home_files::write_atomically(target, "").ok());
  EXPECT_EQ(test_support::read_file(target), "");
  EXPECT_TRUE(dot_files(target.parent_path()).empty());
}

TEST(WriteAtomically, TemporarySiblingName) {
  auto t = home_files::temporary_sibling("/d/registry.json").string();
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(t.rfind("/d/.registry.json." + pid + "-", 0), 0u) << t;
  EXPECT_EQ(std::count(t.begin(), t.end(), '-'), 2);
  // The root has no file name, so the word file takes its place.
  EXPECT_EQ(home_files::temporary_sibling("/").filename().string().rfind(".file.", 0), 0u);
}

TEST(WriteAtomically, FailedMoveLeavesTargetAndNoTemporary) {
  TempDir dir;
  // A file cannot be moved over a directory, so the write fails at the move and has to clear its
  // temporary away.
  fs::create_directories(dir / "target.json/inside");
  auto r = home_files::write_atomically(dir / "target.json", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt().rfind("invalid input: cannot replace " + (dir / "target.json").string() + ": ", 0), 0u)
      << r.error().fmt();
  EXPECT_TRUE(fs::is_directory(dir / "target.json/inside"));
  EXPECT_TRUE(dot_files(dir.path()).empty());
}

TEST(WriteAtomically, UncreatableParentIsReported) {
  TempDir dir;
  test_support::write_file(dir / "file", "x");
  auto r = home_files::write_atomically(dir / "file/sub/t.json", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt().rfind("invalid input: cannot create " + (dir / "file/sub").string() + ": ", 0), 0u)
      << r.error().fmt();
}

// A writer killed at any moment leaves the old content or the new, never a torn file.
TEST(WriteAtomically, WriterKilledMidWriteLeavesOldOrNew) {
  TempDir dir;
  fs::path target = dir / "state.json";
  for (int round = 0; round < 5; ++round) {
    platform::ProcessSpec s;
    s.argv = {std::string(KORVEL_TEST_TOOLS_DIR) + "/proc_child", "atomic-loop", target.string()};
    auto child = platform::spawn(s);
    ASSERT_TRUE(child.ok()) << child.error().fmt();
    char buf[8];
    // Waiting for the child's line makes sure there is a finished file to find; a kill before it
    // could leave no target at all in the first round.
    ASSERT_EQ(::read(child->stdout_fd().get(), buf, 8), 8);  // "started\n": one write is done
    // The waits are 20, 33, 46, 59 and 72 ms, so the kills can land at different points of the
    // write loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 13 * round));
    child->kill_and_wait();
    std::string content = test_support::read_file(target);
    // Full length rules out a cut-off file, and an empty one, which the check for a single letter
    // would let through; a mix of a and b would be a torn one.
    ASSERT_EQ(content.size(), 1u << 20);
    EXPECT_TRUE(content.find_first_not_of('a') == std::string::npos ||
                content.find_first_not_of('b') == std::string::npos);
  }
}
