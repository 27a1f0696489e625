/*
 * Runs rebase_onto on real repositories in both its modes: without an old base it merges the new
 * base into the branch, and with one it replays the branch's commits through git rebase --onto.
 * The result has two layers: an error when git could not do the work or a conflict could not be
 * backed out, otherwise an optional that is empty on success and holds the conflicting paths on
 * conflict. After a reported conflict the tests expect the branch tip unmoved and no merge or
 * rebase left in progress.
 */
#include "git/rebase_onto.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "git/git_env.hpp"
#include "support/fixtures.hpp"

namespace korvel::git {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::git_result;
using test_support::read_file;
using test_support::RepoFixture;
using test_support::write_file;

using test_support::trimmed;

// main and feature both change a.txt from a common start; b.txt changes on main only.
struct Diverged : ::testing::Test {
  // The order builds the fork: feature leaves main at base_start, then each side rewrites the same
  // line of a.txt. Setup ends on feature, so HEAD is feature_tip when a test begins.
  void SetUp() override {
    git_test::hermetic_process_env();
    repo.commit("a.txt", "start\n", "start");
    base_start = repo.head();
    git(repo.work, {"checkout", "-q", "-b", "feature"});
    repo.commit("a.txt", "feature\n", "feature edit");
    feature_tip = repo.head();
    git(repo.work, {"checkout", "-q", "main"});
    repo.commit("a.txt", "main\n", "main edit");
    repo.commit("b.txt", "b\n", "main adds b");
    git(repo.work, {"checkout", "-q", "feature"});
  }
  // Git keeps MERGE_HEAD while a merge is waiting to be finished or aborted, so its absence shows
  // the merge was ended.
  bool merge_in_progress() { return git_result(repo.work, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).exit_code == 0; }
  RepoFixture repo{false};
  std::string base_start, feature_tip;
};

TEST_F(Diverged, MergeThatConflictsIsAbandonedAndUnrelatedEditsSurvive) {
  // Neither file is touched by the two branches, so the merge can start with them dirty, and
  // backing out must leave both as they are.
  write_file(repo.work / "README.md", "edited but not committed\n");
  write_file(repo.work / "notes.txt", "untracked\n");
  auto r = rebase_onto(repo.work, "main", "feature");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  ASSERT_TRUE(r->has_value());
  // b.txt changed on one side only and merges without trouble, so it is not among the conflicting
  // paths.
  EXPECT_EQ((*r)->paths, std::vector<std::string>{"a.txt"});
  EXPECT_FALSE((*r)->old_base);
  EXPECT_FALSE(merge_in_progress());
  EXPECT_EQ(repo.head(), feature_tip);
  EXPECT_EQ(read_file(repo.work / "README.md"), "edited but not committed\n");
  EXPECT_EQ(read_file(repo.work / "notes.txt"), "untracked\n");
}

TEST_F(Diverged, CleanMergeCommitsWithTheMergeMessage) {
  // side starts at base_start and adds a file main lacks. The histories have diverged, so this
  // needs a true merge commit and cannot fast-forward.
  git(repo.work, {"checkout", "-q", "-b", "side", base_start});
  repo.commit("c.txt", "c\n", "side adds c");
  auto r = rebase_onto(repo.work, "main", "side");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(trimmed(git(repo.work, {"log", "-1", "--format=%s"})), "Merge main into side");
  EXPECT_EQ(trimmed(git(repo.work, {"rev-list", "--count", "--merges", "HEAD"})), "1");
}

TEST_F(Diverged, ReplayOntoTheNewBase) {
  git(repo.work, {"checkout", "-q", "-b", "side", base_start});
  repo.commit("c.txt", "c\n", "side adds c");
  auto clean = rebase_onto(repo.work, "main", "side", base_start);
  ASSERT_TRUE(clean.ok()) << clean.error().fmt();
  EXPECT_FALSE(clean->has_value());
  // One commit was replayed, so its parent must be main itself. After a merge, HEAD~1 would be
  // side's former tip instead.
  EXPECT_EQ(trimmed(git(repo.work, {"rev-parse", "HEAD~1"})), trimmed(git(repo.work, {"rev-parse", "main"})));

  git(repo.work, {"checkout", "-q", "feature"});
  auto conflict = rebase_onto(repo.work, "main", "feature", base_start);
  ASSERT_TRUE(conflict.ok()) << conflict.error().fmt();
  ASSERT_TRUE(conflict->has_value());
  EXPECT_EQ((*conflict)->paths, std::vector<std::string>{"a.txt"});
  // A replay conflict carries the old base it was given, which tells it apart from a merge
  // conflict, where the field is empty.
  EXPECT_EQ((*conflict)->old_base, base_start);
  EXPECT_EQ(repo.head(), feature_tip);
  // Git keeps the state of an unfinished rebase in this directory; if it remained, the replay
  // would not have been aborted.
  EXPECT_FALSE(fs::exists(repo.work / ".git" / "rebase-merge"));
}

TEST_F(Diverged, AReplayWhoseAbortFailsIsAnErrorNotABackedOutConflict) {
  // The child re-executes this binary, so git is looked up on the PATH set here: a stand-in
  // that refuses `rebase --abort` and hands every other call to the real git.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::TempDir bin;
  fs::create_symlink(fs::path(KORVEL_TEST_TOOLS_DIR) / "fake_git", bin.path() / "git");
  const std::string real = "/usr/bin/git";
  // The environment changes stay in the child process. Its exit code is turned round: 0 means
  // rebase_onto returned an error, 1 means it reported the conflict as if the abort had worked.
  EXPECT_EXIT(
      {
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        ::setenv("FAKE_GIT_REAL", real.c_str(), 1);
        ::setenv("FAKE_GIT_ONLY", "rebase --abort", 1);
        ::setenv("FAKE_GIT_EXIT", "1", 1);
        auto r = rebase_onto(repo.work, "main", "feature", base_start);
        std::exit(r.ok() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Diverged, ReplayFromAnUnknownOldBaseFailsOnceWithGitsDetail) {
  auto r = rebase_onto(repo.work, "main", "feature", "no-such-base");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  // Searching backwards from position 0 can only match at the start, so this pins the message's
  // prefix and leaves git's own detail after it free.
  EXPECT_EQ(r.error().message().rfind("git rebase --onto main no-such-base feature failed: ", 0), 0u) << r.error().message();
  EXPECT_EQ(repo.head(), feature_tip);
}

TEST_F(Diverged, OptionLikeRevisionsRunNothing) {
  EXPECT_FALSE(rebase_onto(repo.work, "--exec=touch x", "feature").ok());
  EXPECT_FALSE(rebase_onto(repo.work, "main", "feature", "--exec=touch x").ok());
  // Had git taken either value as its --exec option, the rebase could have run touch and left a
  // file x here.
  EXPECT_FALSE(fs::exists(repo.work / "x"));
}

}  // namespace
}  // namespace korvel::git
