/*
 * Tests how a finished run root is emptied down to its gate logs and a marker, and what makes it
 * be kept instead. A RunRootGuard owns the run lock and does the release either when
 * release_run_root_reporting is called or when it goes out of scope; the reporting call returns
 * nothing if there is nothing to tell, else one line for the user. The fixture lays out a run root
 * under a temporary home, and tests add a clone, a second lock holder, a process or a mount before
 * releasing. The checks then look at the files left on disk as well as at the line.
 */
#include "workspace/run_root_release.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../git/git_env.hpp"
#include "platform/system.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "sweep/run_clone_examination.hpp"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::read_file;
using test_support::RepoFixture;
using test_support::TempDir;
using test_support::write_file;

// Sorted because a directory iterator gives no fixed order; callers compare the complete list, so
// an unexpected leftover fails the test.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every test starts from a run root that holds a gate log, which a release must keep, and a nested
// target directory and build.log, which it must remove. There is no clone unless a test makes one.
class RunRootRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    git_test::hermetic_process_env();
    env.set("KORVEL_HOME", (home.path()).string());
    env.set("KORVEL_LOCK_TIMEOUT_SECONDS", "5");
    root = home.path() / "workspaces" / "publications" / "feature-1-2-3";
    fs::create_directories(root / "gate-logs");
    write_file(root / "gate-logs" / "gate-0001.log", "ok\n");
    fs::create_directories(root / "target" / "deep");
    write_file(root / "target" / "deep" / "out.o", "bytes");
    write_file(root / "build.log", "built\n");
  }

  RunRootGuard guard(RunRootOperation op = RunRootOperation::PublishBranch) {
    // True asks for a shared hold, which is why a second handle can take the same lock in a later
    // test; false asks for an exclusive one. The key is made from the run root's path, so it has
    // to be spelled the same everywhere.
    auto lease = locks::try_lock("run:" + root.string(), true);
    EXPECT_TRUE(lease.ok() && lease->has_value());
    // The lease moves into the guard, which holds the lock from here on. The examine function is
    // handed in to judge whether the clone holds work found nowhere else.
    return RunRootGuard(std::move(**lease), root, repo.work, op, sweep::examine_released_run_clone);
  }

  // A run clone of the checkout, as the read-out cuts it, with a branch of its own.
  std::string clone_with_branch(const std::string& branch) {
    // --shared makes the clone borrow its objects from the checkout instead of copying them; new
    // commits are still written to the clone alone.
    git(root, {"clone", "-q", "--shared", repo.work.string(), (root / "clone").string()});
    fs::path clone = root / "clone";
    git(clone, {"checkout", "-q", "-b", branch});
    write_file(clone / "work.txt", "work\n");
    git(clone, {"add", "work.txt"});
    git(clone, {"commit", "-q", "-m", "work"});
    return git(clone, {"rev-parse", "HEAD"});
  }

  // Declared first and so destroyed last: the directory is still there while the members below are
  // torn down.
  TempDir home{"korvel-release"};
  test_support::ScopedEnv env;
  RepoFixture repo;
  fs::path root;
};

TEST_F(RunRootRelease, ReleasedRunRootKeepsOnlyGateLogsAndTheMarker) {
  fs::create_directories(home.path() / "elsewhere");
  write_file(home.path() / "elsewhere" / "precious", "keep\n");
  // Points out of the run root. A removal that followed it would delete "precious".
  fs::create_directory_symlink(home.path() / "elsewhere", root / "linked-dir");
  fs::create_symlink(home.path() / "elsewhere" / "precious", root / "linked-file");
  {
    auto g = guard();
    EXPECT_EQ(release_run_root_reporting(g), std::nullopt);
    // Once released, the guard is disarmed, so leaving the scope does not start a second release.
    EXPECT_FALSE(g.armed());
  }
  EXPECT_EQ(entries(root), (std::vector<std::string>{"gate-logs", "released"}));
  EXPECT_EQ(read_file(root / "released"), "the build output of this run root was released when its landing ended\n");
  // 69 characters and the newline.
  EXPECT_EQ(read_file(root / "released").size(), 70u);
  EXPECT_EQ(read_file(root / "gate-logs" / "gate-0001.log"), "ok\n");
  // Links are removed as links; what they point at stays.
  EXPECT_EQ(read_file(home.path() / "elsewhere" / "precious"), "keep\n");
  // The run lock is free again.
  auto again = locks::try_lock("run:" + root.string(), false);
  // This handle asked for an exclusive hold, which it can get only when the guard has let go of
  // its own.
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->has_value());
}

TEST_F(RunRootRelease, GuardWithoutLockDoesNothing) {
  {
    // Without a lease the guard has no right to remove anything, so neither the call nor the end
    // of the scope may touch the run root.
    RunRootGuard g(std::nullopt, root, repo.work, RunRootOperation::Recover, sweep::examine_released_run_clone);
    EXPECT_EQ(release_run_root_reporting(g), std::nullopt);
  }
  EXPECT_TRUE(fs::exists(root / "target" / "deep" / "out.o"));
  EXPECT_FALSE(fs::exists(root / "released"));
}

TEST_F(RunRootRelease, EndOfGuardReleasesOnceAndMovesCarryTheHold) {
  {
    auto g = guard();
    RunRootGuard moved = std::move(g);
    // A moved-from guard gives up the hold. If both stayed armed, the end of the scope would
    // release twice.
    EXPECT_FALSE(g.armed());
    EXPECT_TRUE(moved.armed());
  }
  EXPECT_EQ(entries(root), (std::vector<std::string>{"gate-logs", "released"}));
}

TEST_F(RunRootRelease, AnotherHolderOfTheRunLockKeepsItWhole) {
  auto g = guard(RunRootOperation::Recover);
  // A second handle is a holder of its own, as another process would be.
  auto other = locks::try_lock("run:" + root.string(), true);
  ASSERT_TRUE(other.ok() && other->has_value());
  // A release needs the lock to itself, and the other shared hold prevents that. The whole run
  // root is kept, and the line names the operation "recover" as passed to the guard.
  EXPECT_EQ(release_run_root_reporting(g),
            "korvel: kept the workspace this recover built in, " + root.string() +
                ": a live session holds its occupancy lease; nothing was removed and nothing was terminated. "
                "`korvel sweep` reclaims it once that no longer holds\n");
  EXPECT_TRUE(fs::exists(root / "target" / "deep" / "out.o"));
  EXPECT_FALSE(fs::exists(root / "released"));
}

TEST_F(RunRootRelease, BranchOnlyTheCloneHoldsKeepsTheRunRoot) {
  clone_with_branch("feature");
  auto g = guard();
  EXPECT_EQ(release_run_root_reporting(g),
            "korvel: kept the workspace this publish-branch built in, " + root.string() +
                ": its clone holds work on \"feature\" that no origin has and that " + repo.work.string() +
                ", the checkout the branch was read out of, does not carry \u2014 so it may be the only copy, and "
                "nothing under it was removed. `korvel sweep` reclaims it once that no longer holds\n");
  // build.log lies outside the clone and is kept as well: a release takes everything or leaves
  // everything.
  EXPECT_TRUE(fs::exists(root / "build.log"));
  EXPECT_TRUE(fs::exists(root / "clone" / "work.txt"));
}

TEST_F(RunRootRelease, BranchTheSourceCheckoutCarriesIsReleased) {
  clone_with_branch("feature");
  // Copies the branch out of the clone into the checkout. The commit now exists in a second place,
  // so removing the clone loses nothing.
  git(repo.work, {"fetch", "-q", (root / "clone").string(), "refs/heads/feature:refs/heads/feature"});
  auto g = guard();
  EXPECT_EQ(release_run_root_reporting(g), std::nullopt);
  EXPECT_EQ(entries(root), (std::vector<std::string>{"gate-logs", "released"}));
}

TEST_F(RunRootRelease, BranchWhoseChangeLandedBySquashIsReleased) {
  fs::path clone = root / "clone";
  git(root, {"clone", "-q", "--shared", repo.work.string(), clone.string()});
  git(clone, {"checkout", "-q", "-b", "feature"});
  write_file(clone / "work.txt", "work\n");
  git(clone, {"add", "work.txt"});
  // The trailer ties the branch to change 7, the number that the squash commit carries in its
  // subject.
  git(clone, {"commit", "-q", "-m", "work\n\nKorvel-Change-Url: https://github.com/acme/tool/pull/7"});
  // The host squashed the change onto main; the checkout and the clone's view of it have that.
  repo.commit("work.txt", "work\n", "work (#7)");
  // The clone's origin is the checkout, so this brings the squash commit into its origin/main. The
  // commit on feature is still no ancestor of it, so a test of reachability alone would keep the
  // run root.
  git(clone, {"fetch", "-q", "origin"});
  auto g = guard();
  EXPECT_EQ(release_run_root_reporting(g), std::nullopt);
  EXPECT_EQ(entries(root), (std::vector<std::string>{"gate-logs", "released"}));
}

TEST_F(RunRootRelease, CloneThatCannotBeAskedKeepsTheRunRoot) {
  // Made before the clone is cut, so that the clone gets two remote branches and cannot settle on
  // the only one.
  git(repo.work, {"branch", "other"});
  clone_with_branch("feature");
  // Nothing tells the origin's default branch: no origin/HEAD, an origin that does not answer,
  // and two remote branches to choose from.
  fs::path clone = root / "clone";
  // This ref is where a clone remembers the default branch of its origin.
  git(clone, {"symbolic-ref", "-d", "refs/remotes/origin/HEAD"});
  git(clone, {"remote", "set-url", "origin", (home.path() / "no-such-origin").string()});
  auto g = guard();
  auto line = release_run_root_reporting(g);
  ASSERT_TRUE(line.has_value());
  // Not being able to ask counts as a reason to keep, never as proof that the work is published.
  EXPECT_NE(line->find(": nothing here could ask its clone which of its branches the origin already has, and a "
                       "workspace that may hold the only copy of somebody's work is kept. `korvel sweep`"),
            std::string::npos)
      << *line;
  EXPECT_TRUE(fs::exists(root / "build.log"));
}

TEST_F(RunRootRelease, CloneThatHoldsNoRepositoryIsReleased) {
  // An empty directory and a plain file named "clone": nothing there git could be asked about.
  for (bool as_file : {false, true}) {
    // The first round has removed target, so it is made again. The second round also shows that a
    // run root already marked as released can be released once more.
    fs::create_directories(root / "target");
    if (as_file) write_file(root / "clone", "not a repository\n");
    else fs::create_directories(root / "clone");
    // Lives for one round only, so its lock is free before the next round asks for it.
    auto g = guard();
    EXPECT_EQ(release_run_root_reporting(g), std::nullopt) << as_file;
    EXPECT_EQ(entries(root), (std::vector<std::string>{"gate-logs", "released"})) << as_file;
  }
}

TEST_F(RunRootRelease, CloneGitCannotOpenKeepsTheRunRoot) {
  // A damaged HEAD makes git deny the clone is a repository at all; its commits are still there.
  clone_with_branch("feature");
  // HEAD must hold a ref or a commit id for git to accept the directory as a repository. Unlike
  // the empty directory in the test above, this clone still has a .git with commits, so git's
  // refusal must not be read as "nothing here".
  write_file(root / "clone" / ".git" / "HEAD", "garbage\n");
  auto g = guard();
  auto line = release_run_root_reporting(g);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "korvel: kept the workspace this publish-branch built in, " + root.string() +
                       ": nothing here could ask its clone which of its branches the origin already has, and a "
                       "workspace that may hold the only copy of somebody's work is kept. `korvel sweep` reclaims it "
                       "once that no longer holds\n");
  // The ref that leads to the commits is untouched.
  EXPECT_TRUE(fs::exists(root / "clone" / ".git" / "refs" / "heads" / "feature"));
  EXPECT_TRUE(fs::exists(root / "build.log"));
}

TEST_F(RunRootRelease, UnreadableRulesWarnAndKeepEverything) {
  clone_with_branch("feature");
  // The bracket is left open, so the rules cannot be parsed, and the examination of the clone
  // cannot be completed.
  write_file(home.path() / "rules.yml", "version: [\n");
  auto g = guard();
  auto line = release_run_root_reporting(g);
  ASSERT_TRUE(line.has_value());
  // Only the start is compared, because the text after "invalid input: " comes from the parser.
  // The error arrives as a warning line and not as a failure of the landing.
  EXPECT_EQ(line->rfind("korvel: warning: the workspace this publish-branch built in, " + root.string() +
                            ", could not be released: invalid input: ",
                        0),
            0u)
      << *line;
  EXPECT_TRUE(line->ends_with(". `korvel sweep` reports what it kept and why\n"));
  EXPECT_TRUE(fs::exists(root / "build.log"));
}

TEST_F(RunRootRelease, ProcessLeftRunningInsideIsStoppedAndNamed) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves through _exit on every path, so it never runs the destructors of the
    // fixture, which would delete the parent's directories.
    if (::chdir((root / "target").c_str()) != 0) ::_exit(3);
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(4);
  }
  // Wait until the child stands in the run root.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Without this wait the release could look for processes before the child has changed its
  // directory, and would find none.
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    auto cwd = fs::read_symlink("/proc/" + std::to_string(child) + "/cwd", ec);
    // The kernel reports the directory with its links resolved, so the expected path is resolved
    // in the same way.
    if (!ec && cwd == fs::weakly_canonical(root / "target")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto g = guard();
  auto line = release_run_root_reporting(g);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Tells an end by signal from a normal exit, be it code 3 or 4 from the child or sleep running
  // out.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(line, "korvel: stopped process " + std::to_string(child) +
                      " still working in the workspace this publish-branch built in, " + root.string() +
                      ", and released it\n");
  EXPECT_EQ(entries(root), (std::vector<std::string>{"gate-logs", "released"}));
}

TEST_F(RunRootRelease, EntryThatCannotBeRemovedStopsTheReleaseAfterTheMarker) {
  fs::path stuck = root / "target" / "deep" / "out.o";
  // An immutable file cannot be unlinked even by root. Setting the flag needs privileges and a
  // file system that supports it, so the test is skipped elsewhere.
  if (test_support::run({"chattr", "+i", stuck.string()}).exit_code != 0) GTEST_SKIP() << "no immutable files here";
  auto g = guard(RunRootOperation::Recover);
  auto line = release_run_root_reporting(g);
  // Cleared before the checks, or the temporary directory could not be deleted afterwards.
  test_support::run({"chattr", "-i", stuck.string()});
  // The message names target, the entry directly under the run root, and not the file inside it
  // that refused.
  EXPECT_EQ(line, "korvel: warning: the workspace this recover built in, " + root.string() +
                      ", could not be released: invalid input: cannot release the build output at " +
                      (root / "target").string() +
                      ": Operation not permitted (os error 1). `korvel sweep` reports what it kept and why\n");
  // The marker is written before the removal starts, so a release that stops halfway is still
  // recognisable as one.
  EXPECT_EQ(read_file(root / "released"), std::string(kReleasedMarkerText));
  EXPECT_TRUE(fs::exists(root / "gate-logs" / "gate-0001.log"));
}

// A directory of the user's mounted in the build output is not emptied: the release stops there.
TEST_F(RunRootRelease, AMountInTheBuildOutputIsNeverEntered) {
  TempDir users{"korvel-users"};
  write_file(users.path() / "mine.txt", "the user's own file\n");
  const fs::path at = root / "target" / "mnt";
  fs::create_directories(at);
  // Binding a directory needs privileges as well. It makes the user's files appear inside target,
  // where a plain recursive delete would reach them.
  if (test_support::run({"mount", "--bind", users.path().string(), at.string()}).exit_code != 0)
    GTEST_SKIP() << "bind mounts are not allowed here";
  auto released = release_build_output(root);
  const bool still_mounted = test_support::run({"mountpoint", "-q", at.string()}).exit_code == 0;
  // Unmounted before the checks, since cleaning up the home directory would otherwise run into the
  // user's files.
  if (still_mounted) test_support::run({"umount", at.string()});
  EXPECT_FALSE(released.ok());
  // The release did not detach the mount in order to get past it either.
  EXPECT_TRUE(still_mounted);
  EXPECT_EQ(read_file(users.path() / "mine.txt"), "the user's own file\n");
}

TEST(ReleaseBuildOutput, NothingIsRemovedThroughALinkedRunRoot) {
  TempDir dir;
  fs::create_directories(dir / "real");
  write_file(dir / "real" / "keep", "x");
  // The run root itself is the link here, in contrast to links found inside one, which are removed
  // as links.
  fs::create_directory_symlink(dir / "real", dir / "root");
  auto r = release_build_output(dir / "root");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt(), "invalid input: cannot release the build output at " + (dir / "root").string() +
                                 ": it is a symbolic link, and nothing is removed through one");
  EXPECT_EQ(read_file(dir / "real" / "keep"), "x");
  // The refusal comes before the marker is written, so nothing was created through the link
  // either.
  EXPECT_FALSE(fs::exists(dir / "real" / "released"));
}

TEST(RunRootOperationWord, NamesTheOperation) {
  // These words are part of the lines printed to the user, as in "the workspace this
  // publish-branch built in".
  EXPECT_EQ(run_root_operation_word(RunRootOperation::PublishBranch), "publish-branch");
  EXPECT_EQ(run_root_operation_word(RunRootOperation::Recover), "recover");
}

}  // namespace
}  // namespace korvel::workspace
