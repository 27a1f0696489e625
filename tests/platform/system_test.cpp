/*
 * Exercises the operating system layer against the real system: process identity, file paths and
 * times, environment variables, CPU count, clock, file locks and the search for git. Expected
 * values come from direct system calls or from files made in temporary directories, so the tests
 * need no mocks. Process identity rests on a pid together with its start time, and the child test
 * reads that start time before it kills the child. Tests that change the environment or the
 * working directory put them back, since both are shared by the whole process.
 */
#include "platform/system.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "platform/process.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

using namespace korvel;
using namespace std::chrono;
using korvel::test_support::ScopedEnv;
using korvel::test_support::TempDir;
namespace fs = std::filesystem;

TEST(ProcessIdentity, OwnStartTimeIsStableAndLive) {
  auto pid = platform::current_pid();
  EXPECT_EQ(pid, static_cast<std::uint32_t>(::getpid()));
  auto a = platform::process_start_time(pid);
  ASSERT_TRUE(a);
  EXPECT_GT(*a, 0u);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(platform::process_start_time(pid), a);
  EXPECT_TRUE(platform::is_same_live_process(pid, *a));
  // The same pid with another start time must count as a different process, because the system
  // hands pids out again after a process ends.
  EXPECT_FALSE(platform::is_same_live_process(pid, *a + 1));
  EXPECT_FALSE(platform::process_start_time(0));
  EXPECT_FALSE(platform::process_start_time(4194304 + 17));  // above the largest pid Linux hands out
}

TEST(ProcessIdentity, EndedChildIsNotLive) {
  platform::ProcessSpec s;
  s.argv = {std::string(KORVEL_TEST_TOOLS_DIR) + "/proc_child", "sleep", "20000"};
  auto child = platform::spawn(s);
  ASSERT_TRUE(child.ok());
  auto pid = static_cast<std::uint32_t>(child->pid());
  // The start time has to be read while the child is alive; later checks compare against this
  // saved value.
  auto start = platform::process_start_time(pid);
  ASSERT_TRUE(start);
  EXPECT_TRUE(platform::is_same_live_process(pid, *start));
  child->kill();
  // Killed but not yet reaped (a zombie) already counts as ended.
  bool ended = false;
  // A kill signal takes effect at some later moment, so the check is repeated up to 200 times, 5ms
  // apart, which allows about a second. `wait` is held back until after the loop so that the
  // zombie state is what gets tested.
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = !platform::is_same_live_process(pid, *start);
    if (!ended) std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(ended);
  child->wait();
  EXPECT_FALSE(platform::is_same_live_process(pid, *start));
}

TEST(Files, FinalPathResolvesLinks) {
  TempDir dir;
  test_support::write_file(dir / "real", "x");
  fs::create_symlink(dir / "real", dir / "link");
  // The expected path is made canonical too, since the temporary directory may itself lie behind a
  // link.
  auto canonical = fs::canonical(dir / "real");
  EXPECT_EQ(*platform::final_path(dir / "link"), canonical);
  int fd = ::open((dir / "link").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  platform::Fd handle(fd);
  EXPECT_EQ(*platform::final_path_of(fd), canonical);
  auto missing = platform::final_path(dir / "missing");
  ASSERT_FALSE(missing.ok());
  // `rfind(prefix, 0) == 0` tests that the message starts with the prefix; the rest, which carries
  // the particulars, is left open.
  EXPECT_EQ(missing.error().fmt().rfind("invalid input: cannot resolve ", 0), 0u);
}

TEST(Files, FileTimes) {
  TempDir dir;
  // The two seconds of slack on both sides allow for file timestamps that are coarser than the
  // clock, which could make a new file look slightly older than `before`.
  auto before = system_clock::now() - seconds(2);
  test_support::write_file(dir / "f", "x");
  auto t = platform::file_times(dir / "f");
  ASSERT_TRUE(t.ok());
  EXPECT_GE(t->modified, before);
  EXPECT_LE(t->modified, system_clock::now() + seconds(2));
  auto missing = platform::file_times(dir / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().fmt().rfind("invalid input: cannot read " + (dir / "nope").string() + ": ", 0), 0u);
}

// An empty HOME counts as no profile directory, yet `get_env` still tells the two cases apart: an
// empty string when the variable is set to nothing, and no value when it is unset.
TEST(Environment, UserProfileIsHomeWhenSetAndNotEmpty) {
  ScopedEnv env("HOME", "/home/someone");
  EXPECT_EQ(platform::user_profile_dir(), "/home/someone");
  env.set("HOME", "");
  EXPECT_FALSE(platform::user_profile_dir());
  env.set("HOME", std::nullopt);
  EXPECT_FALSE(platform::user_profile_dir());
  EXPECT_FALSE(platform::get_env("HOME"));
  env.set("HOME", "");
  EXPECT_EQ(platform::get_env("HOME"), "");
}

// The count must come from the CPUs this process may run on, not from those the machine has, so a
// run pinned to 2 of 16 CPUs should report 2.
TEST(Environment, HardwareThreadsFollowTheAffinityMask) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(platform::usable_hardware_threads(), static_cast<unsigned>(CPU_COUNT(&set)));
  EXPECT_GE(platform::usable_hardware_threads(), 1u);
}

TEST(Clock, SystemNowIsPrecise) {
  auto a = platform::system_now();
  auto b = platform::system_now();
  EXPECT_LE(a, b);
  EXPECT_LT(abs(duration_cast<milliseconds>(system_clock::now() - a).count()), 1000);
}

// flock(2) locks belong to the open file description: two opens in one process exclude each other.
TEST(FileLocks, PerOpenFileDescription) {
  TempDir dir;
  auto path = dir / "l";
  platform::Fd a(platform::open_cloexec(path, O_RDWR | O_CREAT));
  platform::Fd b(platform::open_cloexec(path, O_RDWR | O_CREAT));
  ASSERT_TRUE(a.valid() && b.valid());
  EXPECT_EQ(platform::lock_nonblocking(a.get(), platform::LockMode::Exclusive), 0);
  // Even a shared lock is refused while the other descriptor holds the exclusive one.
  EXPECT_EQ(platform::lock_nonblocking(b.get(), platform::LockMode::Shared), EWOULDBLOCK);
  platform::unlock(a.get());
  EXPECT_EQ(platform::lock_nonblocking(b.get(), platform::LockMode::Shared), 0);
  EXPECT_EQ(platform::lock_nonblocking(a.get(), platform::LockMode::Shared), 0);
  // Both descriptors hold shared locks at this point, so `a` cannot move up to exclusive while `b`
  // keeps its own.
  EXPECT_EQ(platform::lock_nonblocking(a.get(), platform::LockMode::Exclusive), EWOULDBLOCK);
  EXPECT_LT(platform::open_cloexec(dir / "missing/x", O_RDONLY), 0);
}

// The directories form the outer loop and the names the inner one, tried as git.exe, git.cmd,
// git.bat, git. So `a/git` beats `b/git.exe` when `a` comes first, although git.exe is the earlier
// name.
TEST(GitOnPath, EachDirectoryIsAskedForEveryNameInTurn) {
  enum Kind { Program, NotExecutable, Directory };
  struct Entry {
    std::string path;
    Kind kind;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::vector<std::string> search;  // directories under the scratch directory
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"git.exe before git.cmd", {{"a/git.exe", Program}, {"a/git.cmd", Program}, {"a/git", Program}}, {"a"}, "a/git.exe"},
      {"a directory named git.exe is passed over",
       {{"a/git.exe", Directory}, {"a/git.cmd", Program}, {"a/git", Program}}, {"a"}, "a/git.cmd"},
      {"git.cmd before git.bat", {{"a/git.bat", Program}, {"a/git.cmd", Program}}, {"a"}, "a/git.cmd"},
      {"git.bat before git", {{"a/git.bat", Program}, {"a/git", Program}}, {"a"}, "a/git.bat"},
      {"git alone", {{"a/git", Program}}, {"a"}, "a/git"},
      {"an earlier directory wins over a name tried earlier",
       {{"a/git", Program}, {"b/git.exe", Program}}, {"a", "b"}, "a/git"},
      {"an empty directory hands over to the next", {{"b/git.bat", Program}}, {"a", "b"}, "b/git.bat"},
      {"a file that cannot be started is passed over", {{"a/git.exe", NotExecutable}, {"a/git", Program}}, {"a"},
       "a/git"},
      {"nothing", {{"a/git", Directory}}, {"a"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The search directories are created even when no entry lies in them, so the case with an
    // empty `a` tests a directory that exists.
    for (const std::string& d : c.search) fs::create_directories(dir / d);
    for (const Entry& e : c.entries) {
      if (e.kind == Directory) {
        fs::create_directories(dir / e.path);
        continue;
      }
      test_support::write_file(dir / e.path, "#!/bin/sh\n");
      // Read permission without the execute bit makes a file that has a matching name but cannot
      // be started.
      fs::permissions(dir / e.path, e.kind == Program ? fs::perms::owner_all : fs::perms::owner_read);
    }
    std::string search;
    for (const std::string& d : c.search) search += (search.empty() ? "" : ":") + (dir / d).string();
    auto found = platform::find_git_on_path(search);
    if (!c.found) {
      EXPECT_EQ(found, std::nullopt);
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, dir / *c.found);
  }
}

// In `:bin` the part before the colon is empty and stands for the working directory, so its
// `git.exe` is found before `bin/git.cmd`.
TEST(GitOnPath, ARelativeOrEmptyEntryIsTakenFromTheWorkingDirectory) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  test_support::write_file(dir / "bin/git.cmd", "#!/bin/sh\n");
  fs::permissions(dir / "bin/git.cmd", fs::perms::owner_all);
  test_support::write_file(dir / "git.exe", "#!/bin/sh\n");
  fs::permissions(dir / "git.exe", fs::perms::owner_all);
  const fs::path was = fs::current_path();
  fs::current_path(dir.path());
  auto relative = platform::find_git_on_path("bin");
  auto empty = platform::find_git_on_path(":bin");
  // The old working directory is restored before the assertions, because a failing ASSERT returns
  // at once and would leave later tests in a directory that is about to be removed.
  fs::current_path(was);
  const fs::path here = fs::canonical(dir.path());
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(*relative, here / "bin/git.cmd");
  ASSERT_TRUE(empty.has_value());
  // The path found through the empty entry may hold a redundant part such as `./`, so it is
  // normalised before the comparison.
  EXPECT_EQ(empty->lexically_normal(), here / "git.exe");
}
