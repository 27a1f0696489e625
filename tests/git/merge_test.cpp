// Merges that stop on conflicts, merges stopped by hooks, abandoning them, commits and resets.
#include <gtest/gtest.h>

#include "git/driver.hpp"
#include "git/git_env.hpp"
#include "git/git_text.hpp"
#include "git/merge.hpp"
#include "git/origin_world.hpp"
#include "git/read_cache.hpp"
#include "git/refs.hpp"
#include "git/worktrees.hpp"
#include "support/fixtures.hpp"

namespace korvel::git {
namespace {

using git_test::ScopedEnv;
using test_support::git;
using test_support::read_file;
using test_support::RepoFixture;
using test_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Merge : public ::testing::Test {
 protected:
  void SetUp() override { git_test::hermetic_process_env(); }

  // Branch "side" changes every file in `theirs`, main changes those in `ours`, in checkout `at`.
  std::string diverge(const fs::path& at, const std::vector<std::pair<std::string, std::string>>& theirs,
                      const std::vector<std::pair<std::string, std::string>>& ours) {
    git(at, {"checkout", "-q", "-b", "side"});
    for (const auto& [f, c] : theirs) write_file(at / f, c);
    git(at, {"add", "-A"});
    git(at, {"commit", "-q", "-m", "side"});
    std::string side = trimmed_text(git(at, {"rev-parse", "HEAD"}));
    git(at, {"checkout", "-q", "main"});
    for (const auto& [f, c] : ours) write_file(at / f, c);
    git(at, {"add", "-A"});
    git(at, {"commit", "-q", "-m", "main"});
    return side;
  }

  RepoFixture repo{false};
};

TEST_F(Merge, ConflictsNameEveryUnmergedPathAndCarryTheirDiff) {
  fs::create_directories(repo.work / "dir");
  std::string side = diverge(repo.work, {{"a.txt", "theirs\n"}, {"dir/b c.txt", "theirs\n"}, {"clean.txt", "x\n"}},
                             {{"a.txt", "ours\n"}, {"dir/b c.txt", "ours\n"}});
  auto m = merge_no_edit(repo.work, "side", "merge side");
  ASSERT_TRUE(m.ok()) << m.error().fmt();
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->paths, (std::vector<std::string>{"a.txt", "dir/b c.txt"}));
  EXPECT_NE((*m)->diff.find("diff --cc a.txt"), std::string::npos) << (*m)->diff;
  EXPECT_NE((*m)->diff.find("+<<<<<<< HEAD"), std::string::npos) << (*m)->diff;
  // Resolved but not committed: still a merge in progress, with nothing left unmerged.
  git(repo.work, {"add", "a.txt", "dir/b c.txt"});
  auto in_progress = has_unresolved_conflicts(repo.work);
  ASSERT_TRUE(in_progress.ok() && in_progress->has_value());
  EXPECT_EQ((*in_progress)->merge_head, side);
  EXPECT_TRUE((*in_progress)->paths.empty());
  EXPECT_FALSE(conflicted_paths(repo.work)->has_value());
}

TEST_F(Merge, MergeHooksThatFailSleepOrPrintRawBytes) {
  std::string side = diverge(repo.work, {{"s.txt", "s\n"}}, {{"m.txt", "m\n"}});
  // A refusing hook stops the merge without conflicts: that is an error, and the merge stays.
  git_test::write_hook(repo.work, "pre-merge-commit", "echo 'merge hook says no' >&2\nexit 1\n");
  auto refused = merge_no_edit(repo.work, "side", "merge side");
  ASSERT_FALSE(refused.ok());
  const std::string& m = refused.error().message();
  EXPECT_EQ(m.rfind("git merge side failed: merge hook says no", 0), 0u) << m;
  auto stopped = has_unresolved_conflicts(repo.work);
  ASSERT_TRUE(stopped.ok() && stopped->has_value());
  EXPECT_EQ((*stopped)->merge_head, side);
  EXPECT_TRUE((*stopped)->paths.empty());
  ASSERT_TRUE(discard_merge_in_progress(repo.work).ok());
  EXPECT_FALSE(fs::exists(repo.work / ".git/MERGE_HEAD"));

  // A hook that outlives the hook limit.
  // Far longer than the bound, so the elapsed check proves the kill on a loaded machine.
  git_test::write_hook(repo.work, "pre-merge-commit", "sleep 60\n");
  {
    ScopedEnv limit("KORVEL_GIT_HOOK_TIMEOUT", "0.3");
    auto start = std::chrono::steady_clock::now();
    auto slow = merge_no_edit(repo.work, "side", "merge side");
    ASSERT_FALSE(slow.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(slow.error().message().rfind("git merge --no-edit -m merge side side timed out after ", 0), 0u)
        << slow.error().message();
    EXPECT_NE(slow.error().message().find("(bound 0.3s; raise it with KORVEL_GIT_HOOK_TIMEOUT)"), std::string::npos);
  }
  EXPECT_FALSE(git_test::shim_dirs_left(repo.work / ".git"));
  // Whatever the killed merge left behind goes before the next one.
  fs::remove(repo.work / ".git/index.lock");
  (void)test_support::git_result(repo.work, {"merge", "--abort"});
  git(repo.work, {"reset", "-q", "--hard"});

  // A hook that prints raw bytes and agrees: merged.
  git_test::write_hook(repo.work, "pre-merge-commit", "printf '\\377\\376'\nprintf 'caf\\351' >&2\nexit 0\n");
  auto merged = merge_no_edit(repo.work, "side", "merge side");
  ASSERT_TRUE(merged.ok()) << merged.error().fmt();
  EXPECT_FALSE(merged->has_value());
  EXPECT_EQ(trimmed_text(git(repo.work, {"log", "-1", "--format=%s"})), "merge side");
}

TEST_F(Merge, DiscardAfterACleanAbortRunsNoReset) {
  diverge(repo.work, {{"c.txt", "theirs\n"}}, {{"c.txt", "ours\n"}});
  ASSERT_TRUE(merge_no_edit(repo.work, "side", "m")->has_value());
  git_test::FakeGit fake;
  auto d = git_test::drive(fake.dir(), {"discard", repo.work.string()}, fake.env());
  EXPECT_EQ(d["answer"], "ok") << d["error"];
  EXPECT_EQ(fake.calls_of("merge").size(), 1u);
  EXPECT_EQ(fake.calls_of("merge")[0].line(), "merge --abort");
  EXPECT_TRUE(fake.calls_of("reset").empty());
  EXPECT_FALSE(fs::exists(repo.work / ".git/MERGE_HEAD"));
  // Nothing in progress: no git command changes anything.
  fs::remove(fake.log());
  d = git_test::drive(fake.dir(), {"discard", repo.work.string()}, fake.env());
  EXPECT_EQ(d["answer"], "ok");
  EXPECT_TRUE(fake.calls_of("merge").empty());
  EXPECT_TRUE(fake.calls_of("reset").empty());
}

TEST_F(Merge, AnAbortThatFailsKeepsTheWorkAndSaysSo) {
  diverge(repo.work, {{"c.txt", "theirs\n"}, {"clean.txt", "from side\n"}}, {{"c.txt", "ours\n"}});
  ASSERT_TRUE(merge_no_edit(repo.work, "side", "m")->has_value());
  // An edit to a cleanly merged file makes git refuse the abort.
  write_file(repo.work / "clean.txt", "edited while the merge was stopped\n");
  auto d = discard_merge_in_progress(repo.work);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message().rfind("a merge is still in progress in " + repo.work.string() +
                                          ", and git merge --abort could not abandon it: ",
                                      0),
            0u)
      << d.error().message();
  EXPECT_NE(d.error().message().find("; finish or abandon it there (nothing else was touched)"), std::string::npos);
  EXPECT_EQ(read_file(repo.work / "clean.txt"), "edited while the merge was stopped\n");
  EXPECT_TRUE(fs::exists(repo.work / ".git/MERGE_HEAD"));
}

TEST_F(Merge, MergeOrAbortSaysWhenTheAbortDidNotEndTheMerge) {
  diverge(repo.work, {{"c.txt", "theirs\n"}}, {{"c.txt", "ours\n"}});
  git_test::FakeGit fake;
  auto d = git_test::drive(fake.dir(), {"merge-or-abort", repo.work.string(), "side", "m"},
                           fake.env({{"FAKE_GIT_ONLY", "merge --abort"}, {"FAKE_GIT_EXIT", "1"}}));
  EXPECT_EQ(d["error"], "git merge side stopped on conflicts in c.txt, and git merge --abort could not abandon it: "
                        "<no output>; the merge is left stopped in " +
                            repo.work.string());
  EXPECT_TRUE(fs::exists(repo.work / ".git/MERGE_HEAD"));
  // With a working abort the conflicts come back and the merge is gone.
  ASSERT_TRUE(discard_merge_in_progress(repo.work).ok());
  d = git_test::drive(fake.dir(), {"merge-or-abort", repo.work.string(), "side", "m"}, fake.env());
  EXPECT_EQ(d["paths"], "c.txt") << d["error"];
  EXPECT_FALSE(fs::exists(repo.work / ".git/MERGE_HEAD"));
}

TEST_F(Merge, AStoppedMergeInALinkedWorktreeIsSeenInsideANativeScope) {
  git(repo.work, {"branch", "wt-branch"});
  ASSERT_TRUE(add_worktree(repo.work, repo.dir / "wt", "wt-branch").ok());
  fs::path wt = repo.dir / "wt";
  git(wt, {"checkout", "-q", "-b", "wt-side"});
  write_file(wt / "c.txt", "theirs\n");
  git(wt, {"add", "c.txt"});
  git(wt, {"commit", "-q", "-m", "side"});
  git(wt, {"checkout", "-q", "wt-branch"});
  write_file(wt / "c.txt", "ours\n");
  git(wt, {"add", "c.txt"});
  git(wt, {"commit", "-q", "-m", "ours"});
  ASSERT_TRUE(merge_no_edit(wt, "wt-side", "m")->has_value());
  {
    git_test::WithoutGitVariables native_env;
    NativeScope scope;
    auto in_progress = has_unresolved_conflicts(wt);
    ASSERT_TRUE(in_progress.ok()) << in_progress.error().fmt();
    ASSERT_TRUE(in_progress->has_value()) << "the linked worktree's MERGE_HEAD was not seen";
    EXPECT_EQ((*in_progress)->paths, (std::vector<std::string>{"c.txt"}));
    ASSERT_TRUE(discard_merge_in_progress(wt).ok());
    EXPECT_FALSE(has_unresolved_conflicts(wt)->has_value());
  }
  EXPECT_FALSE(fs::exists(repo.work / ".git/worktrees/wt/MERGE_HEAD"));
}

TEST_F(Merge, FastForwardsCommitsAndResets) {
  std::string base = repo.head();
  diverge(repo.work, {{"s.txt", "s\n"}}, {{"m.txt", "m\n"}});
  auto ff = merge_ff_only(repo.work, "side");
  ASSERT_FALSE(ff.ok());
  EXPECT_EQ(ff.error().message(), "git merge --ff-only side failed (exit 128): fatal: Not possible to fast-forward, aborting.");
  std::string before = repo.head();
  auto made = commit_allow_empty(repo.work, "nothing but a message\n\nwith a body");
  ASSERT_TRUE(made.ok()) << made.error().fmt();
  EXPECT_EQ(*made, repo.head());
  EXPECT_EQ(trimmed_text(git(repo.work, {"rev-parse", "HEAD~1"})), before);
  EXPECT_EQ(trimmed_text(git(repo.work, {"log", "-1", "--format=%B"})), "nothing but a message\n\nwith a body");
  ASSERT_TRUE(reset_hard(repo.work, base).ok());
  EXPECT_EQ(repo.head(), base);
  EXPECT_FALSE(fs::exists(repo.work / "m.txt"));
  ASSERT_TRUE(merge_ff_only(repo.work, "side").ok());
  EXPECT_TRUE(fs::exists(repo.work / "s.txt"));
  auto bad = reset_hard(repo.work, "no-such-revision");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("git reset -q --hard --no-recurse-submodules no-such-revision failed (exit 128): ", 0), 0u)
      << bad.error().message();
}

}  // namespace
}  // namespace korvel::git
