// Worktree listings from the repository's files, git or the layout; worktree hooks; shared clones
// and bringing their view of origin level with the checkout's.
#include <gtest/gtest.h>

#include "git/git_env.hpp"
#include "git/git_text.hpp"
#include "git/hooks.hpp"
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

// Each test builds its own repositories; the fixture adds the git environment and helpers that
// turn listings and refs into plain values.
class Worktrees : public ::testing::Test {
 protected:
  void SetUp() override { git_test::hermetic_process_env(); }
  // A running total for the process, so a test takes a reading just before a call and compares it
  // afterwards: an equal total means the call started no child, a larger one that git was asked.
  static std::uint64_t started() { return read_cache_detail::children_started(); }
  // Cuts entries down to path and branch so whole lists compare with ==; a worktree without a
  // branch, such as a detached one, gets a fixed text in its place.
  static std::vector<std::pair<fs::path, std::string>> flat(const std::vector<WorktreeEntry>& list) {
    std::vector<std::pair<fs::path, std::string>> out;
    for (const auto& e : list) out.emplace_back(e.path, e.branch.value_or("<none>"));
    return out;
  }
  // Gives the hash a ref resolves to, or an empty string when it does not resolve, so a missing
  // ref turns up as a failed comparison.
  std::string tip(const fs::path& dir, const std::string& ref) {
    auto r = test_support::git_result(dir, {"rev-parse", "--verify", "-q", ref});
    return r.exit_code == 0 ? trimmed_text(r.out) : "";
  }
};

TEST_F(Worktrees, ListingsComeFromTheFilesThenTheLayoutThenGit) {
  RepoFixture repo(false);
  std::uint64_t s0 = started();
  auto one = list_worktrees(repo.work);
  ASSERT_TRUE(one.ok()) << one.error().fmt();
  EXPECT_EQ(flat(*one), (std::vector<std::pair<fs::path, std::string>>{{repo.work, "main"}}));
  EXPECT_EQ(started(), s0) << "the main worktree alone needs no git";

  git(repo.work, {"branch", "b-linked"});
  ASSERT_TRUE(add_worktree(repo.work, repo.dir / "linked", "b-linked").ok());
  ASSERT_TRUE(add_worktree_detached(repo.work, repo.dir / "detached", "main").ok());
  // The detached worktree has no branch to name. The linked ones stand in path order because the
  // lists below are sorted before they are compared, except the layout's, which must already be in
  // this order.
  const std::vector<std::pair<fs::path, std::string>> all = {
      {repo.work, "main"}, {repo.dir / "detached", "<none>"}, {repo.dir / "linked", "b-linked"}};
  s0 = started();
  auto files = list_worktrees(repo.work);
  ASSERT_TRUE(files.ok());
  auto sorted = flat(*files);
  // Sorting starts at the second entry: the main worktree must come first by itself, while the
  // files may give the linked ones in another order.
  std::sort(sorted.begin() + 1, sorted.end());
  EXPECT_EQ(sorted, all);
  EXPECT_EQ(started(), s0);

  // From a linked worktree (".git" is a file): git answers outside a scope, the layout inside one.
  s0 = started();
  auto by_git = list_worktrees(repo.dir / "linked");
  ASSERT_TRUE(by_git.ok()) << by_git.error().fmt();
  auto g = flat(*by_git);
  std::sort(g.begin() + 1, g.end());
  EXPECT_EQ(g, all);
  EXPECT_GT(started(), s0);
  {
    // Both objects end at the closing brace, so the listing after it runs outside a scope again
    // and may ask git.
    git_test::WithoutGitVariables native_env;
    NativeScope scope;
    s0 = started();
    auto by_layout = list_worktrees(repo.dir / "linked");
    ASSERT_TRUE(by_layout.ok());
    EXPECT_EQ(flat(*by_layout), all);  // main first, the linked ones sorted by path
    EXPECT_EQ(started(), s0);
  }

  // One linked record without its gitdir file: the file source gives up whole, git answers.
  fs::remove(repo.work / ".git/worktrees/detached/gitdir");
  s0 = started();
  // What git makes of the record without its gitdir is left open here; the test holds to the main
  // worktree still being listed first.
  auto after = list_worktrees(repo.work);
  ASSERT_TRUE(after.ok()) << after.error().fmt();
  EXPECT_GT(started(), s0);
  ASSERT_FALSE(after->empty());
  EXPECT_EQ((*after)[0].path, repo.work);
  // Removing is best effort: a path that is no worktree is no error; pruning drops the broken record.
  EXPECT_TRUE(remove_worktree(repo.work, repo.dir / "never-a-worktree").ok());
  ASSERT_TRUE(prune_worktrees(repo.work).ok());
  EXPECT_FALSE(fs::exists(repo.work / ".git/worktrees/detached"));
}

TEST_F(Worktrees, HooksOfAWorktreeAddThatFailSleepOrPrintRawBytes) {
  RepoFixture repo(false);
  // Git refuses to check out one branch in two worktrees, and a failed add can leave things
  // behind, so each attempt gets a branch and a directory of its own.
  for (const char* b : {"b1", "b2", "b3"}) git(repo.work, {"branch", b});
  // Git runs post-checkout at the end of worktree add and passes its exit status on as its own, so
  // a hook that exits 1 makes the whole add fail.
  git_test::write_hook(repo.work, "post-checkout", "echo 'post-checkout says no' >&2\nexit 1\n");
  auto refused = add_worktree(repo.work, repo.dir / "w1", "b1");
  ASSERT_FALSE(refused.ok());
  const std::string& m = refused.error().message();
  // rfind with position 0 finds the text at the very start or not at all, so a result of 0 means
  // the message begins with it; the hook's own words are looked for separately.
  EXPECT_EQ(m.rfind("git worktree add " + (repo.dir / "w1").string() + " b1 failed (exit 1): ", 0), 0u) << m;
  EXPECT_NE(m.find("post-checkout says no"), std::string::npos) << m;
  EXPECT_FALSE(git_test::shim_dirs_left(repo.work / ".git"));

  // Far longer than the bound, so the elapsed check proves the kill on a loaded machine.
  git_test::write_hook(repo.work, "post-checkout", "sleep 60\n");
  {
    // The short bound ends with the block; the later worktree add and the commit run without it.
    ScopedEnv limit("KORVEL_GIT_HOOK_TIMEOUT", "0.3");
    auto start = std::chrono::steady_clock::now();
    auto slow = add_worktree(repo.work, repo.dir / "w2", "b2");
    ASSERT_FALSE(slow.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(slow.error().message().rfind("git worktree add " + (repo.dir / "w2").string() + " b2 timed out after ", 0),
              0u)
        << slow.error().message();
    EXPECT_NE(slow.error().message().find("(bound 0.3s; raise it with KORVEL_GIT_HOOK_TIMEOUT)"), std::string::npos);
  }
  EXPECT_FALSE(git_test::shim_dirs_left(repo.work / ".git"));

  // The shell's printf turns the octal escapes into the single bytes 0xE9 and 0xFF, neither valid
  // UTF-8 here, on stdout and stderr, so output that cannot be read as text must not fail the add.
  git_test::write_hook(repo.work, "post-checkout", "printf 'caf\\351\\n'\nprintf '\\377' >&2\n");
  ASSERT_TRUE(add_worktree(repo.work, repo.dir / "w3", "b3").ok());
  EXPECT_EQ(*head_branch_of_checkout(repo.dir / "w3"), "b3");
  // A commit whose hook prints raw bytes still gives its new commit.
  git_test::write_hook(repo.work, "pre-commit", "printf '\\351\\350'\nexit 0\n");
  auto made = commit_allow_empty(repo.work, "raw hook output");
  ASSERT_TRUE(made.ok()) << made.error().fmt();
  EXPECT_EQ(*made, repo.head());
}

TEST_F(Worktrees, HooksPathSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> configured;  // core.hooksPath, when set
    // What stands at .githooks in the checkout; a plain file of that name does not count as a
    // hooks directory.
    enum { Nothing, Directory, File } githooks;
    // The expected answer, with relative paths not joined to the checkout; empty when no directory
    // is chosen.
    std::optional<fs::path> hooks_dir;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, Case::Nothing, std::nullopt},
      {"a .githooks directory", std::nullopt, Case::Directory, fs::path(".githooks")},
      {"a .githooks file", std::nullopt, Case::File, std::nullopt},
      {"a configured path, trimmed", "  my hooks  ", Case::Nothing, fs::path("my hooks")},
      {"a configured path before .githooks", "/shared/hooks", Case::Directory, fs::path("/shared/hooks")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepoFixture repo(false);
    if (c.configured) git(repo.work, {"config", "core.hooksPath", *c.configured});
    if (c.githooks == Case::Directory) fs::create_directories(repo.work / ".githooks");
    if (c.githooks == Case::File) write_file(repo.work / ".githooks", "not a directory\n");
    auto configured = configured_hooks_path(repo.work);
    ASSERT_TRUE(configured.ok()) << configured.error().fmt();
    EXPECT_EQ(configured->has_value(), c.configured.has_value());
    auto hooks = repository_hooks_dir(repo.work);
    ASSERT_TRUE(hooks.ok()) << hooks.error().fmt();
    EXPECT_EQ(*hooks, c.hooks_dir);
  }
}

// The hooks a checkout's merge path runs, and what a clone of it is pointed at.
TEST_F(Worktrees, TheMergePathsHooksAndWhatAClonePointsAt) {
  struct Case {
    const char* name;
    std::optional<std::string> configured;  // core.hooksPath
    const char* own;                        // a runnable hook in .git/hooks
    bool githooks;                          // a .githooks directory
    std::optional<std::string> dir;         // the answer, relative to the checkout
    // A leading slash here means inside the checkout: /my-hooks stands for the absolute path of
    // my-hooks under work. Without it the value is stored as written, so .githooks is found in the
    // clone's own tree.
    std::optional<std::string> carried;     // the clone's core.hooksPath, relative ones as they are
  };
  // The order the rows settle: core.hooksPath first, then runnable hooks in .git/hooks, then
  // .githooks. The second row has both a pre-push and a .githooks directory and still answers
  // .git/hooks; the third lacks the pre-push and falls through to .githooks.
  const Case cases[] = {
      {"nothing", std::nullopt, nullptr, false, std::nullopt, std::nullopt},
      {"the checkout's own hooks", std::nullopt, "pre-push", true, ".git/hooks", "/.git/hooks"},
      {"only the samples git installs, and .githooks", std::nullopt, nullptr, true, ".githooks", ".githooks"},
      {"a relative hooks path before .githooks", "my-hooks", nullptr, true, "my-hooks", "/my-hooks"},
      {"a hooks path before the checkout's own hooks", "my-hooks", "pre-push", false, "my-hooks", "/my-hooks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepoFixture repo;
    git(repo.work, {"push", "-q", "origin", "main"});
    git(repo.work, {"fetch", "-q", "origin"});
    // Symlinks in the temporary path are resolved once, so the paths handed back and the expected
    // ones built from work share one spelling.
    const fs::path work = fs::canonical(repo.work);
    if (c.configured) git(work, {"config", "core.hooksPath", *c.configured});
    if (c.own) {
      write_file(work / ".git" / "hooks" / c.own, "#!/bin/sh\nexit 0\n");
      fs::permissions(work / ".git" / "hooks" / c.own, fs::perms::owner_all, fs::perm_options::add);
    }
    if (c.githooks) fs::create_directories(work / ".githooks");
    auto hooks = merge_path_hooks(work);
    ASSERT_TRUE(hooks.ok()) << hooks.error().fmt();
    ASSERT_EQ(hooks->has_value(), c.dir.has_value());
    if (c.dir) {
      EXPECT_EQ((*hooks)->dir, work / *c.dir);
      EXPECT_EQ((*hooks)->tracked, std::string(*c.dir) == ".githooks");
    }
    // In the last row the pre-push exists, yet core.hooksPath points away from .git/hooks, so it
    // is not the hook that would run.
    EXPECT_EQ(merge_path_hook(work, "pre-push")->has_value(), c.own != nullptr && !c.configured);
    const fs::path clone = repo.dir / "run-clone";
    ASSERT_TRUE(clone_shared(work, clone, repo.origin.string(), "main").ok());
    // git config exits with 1 and prints nothing for an unset key, so the exit code is left unread
    // and an unset path shows as an empty string.
    const std::string set = trimmed_text(test_support::run({"git", "-C", clone.string(), "config", "core.hooksPath"}, {},
                                                           test_support::hermetic_git_env())
                                             .out);
    if (!c.carried) EXPECT_EQ(set, "");
    else if (c.carried->front() == '/') EXPECT_EQ(set, (work / c.carried->substr(1)).string());
    else EXPECT_EQ(set, *c.carried);
  }
}

TEST_F(Worktrees, ASharedCloneBorrowsObjectsPointsAtTheRealOriginAndKeepsTheHooksPath) {
  RepoFixture repo;
  git(repo.work, {"push", "-q", "origin", "main"});
  git(repo.work, {"fetch", "-q", "origin"});
  git(repo.work, {"config", "core.hooksPath", (repo.dir / "shared-hooks").string()});
  fs::path clone = repo.dir / "run-clone";
  auto r = clone_shared(repo.work, clone, repo.origin.string(), "main");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(r->kind, OriginRefresh::Kind::Level);
  // A shared clone copies no objects: this file points git at the checkout's object directory, so
  // the clone stays readable while those objects do.
  std::string alternates = read_file(clone / ".git/objects/info/alternates");
  EXPECT_EQ(trimmed_text(alternates), (repo.work / ".git/objects").string());
  // git clone would name the local path it cloned from as origin, so the URL passed in has to be
  // put in its place.
  EXPECT_EQ(trimmed_text(git(clone, {"remote", "get-url", "origin"})), repo.origin.string());
  EXPECT_EQ(trimmed_text(git(clone, {"config", "core.hooksPath"})), (repo.dir / "shared-hooks").string());
  EXPECT_EQ(trimmed_text(git(clone, {"symbolic-ref", "refs/remotes/origin/HEAD"})), "refs/remotes/origin/main");
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(clone)) entries += e.path().filename() != ".git";
  EXPECT_EQ(entries, 0u) << "the clone's working tree stays empty";
  // An existing destination stops the clone at its first step.
  auto again = clone_shared(repo.work, clone, repo.origin.string(), "main");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message().rfind("git clone --shared --no-checkout " + repo.work.string() + " " +
                                              clone.string() + " failed (exit 128): ",
                                          0),
            0u)
      << again.error().message();
}

TEST_F(Worktrees, RefreshingTheClonesViewOfOrigin) {
  RepoFixture repo;
  git(repo.work, {"push", "-q", "origin", "main"});
  git(repo.work, {"fetch", "-q", "origin"});
  fs::path clone = repo.dir / "run-clone";
  ASSERT_EQ(clone_shared(repo.work, clone, repo.origin.string(), "main")->kind, OriginRefresh::Kind::Level);
  std::string old_tip = tip(clone, "refs/heads/main");

  // Origin moves on and the checkout has fetched it: the clone's base branch, checked out, moves
  // forward, with HEAD detached where it was and the index untouched.
  std::string theirs = git_test::push_from_elsewhere(repo.origin, "main", "t.txt", "t");
  git(repo.work, {"fetch", "-q", "origin"});
  std::string index_before = read_file(clone / ".git/index");
  auto ff = refresh_origin_tracking(repo.work, clone, "main");
  ASSERT_TRUE(ff.ok()) << ff.error().fmt();
  EXPECT_EQ(ff->kind, OriginRefresh::Kind::FastForwarded);
  EXPECT_EQ(tip(clone, "refs/heads/main"), theirs);
  // Were HEAD still attached to main, moving the branch would carry HEAD along and leave the index
  // describing an older commit.
  EXPECT_EQ(tip(clone, "HEAD"), old_tip);
  EXPECT_EQ(test_support::git_result(clone, {"symbolic-ref", "-q", "HEAD"}).exit_code, 1) << "HEAD is detached";
  EXPECT_EQ(read_file(clone / ".git/index"), index_before);
  EXPECT_FALSE(fs::exists(clone / "t.txt"));
  EXPECT_EQ(refresh_origin_tracking(repo.work, clone, "main")->kind, OriginRefresh::Kind::Level);

  // The clone's base branch holds a commit origin lacks: nothing moves.
  std::string tree = trimmed_text(git(clone, {"rev-parse", "main^{tree}"}));
  // commit-tree builds the commit from main's own tree without an index or working files, and
  // update-ref then moves the branch by hand; HEAD is detached and stays put.
  std::string local = trimmed_text(git(clone, {"commit-tree", "-p", "main", "-m", "local only", tree}));
  git(clone, {"update-ref", "refs/heads/main", local});
  // With this push each side holds a commit the other lacks, so moving the clone's branch to
  // origin's tip would drop the local one.
  git_test::push_from_elsewhere(repo.origin, "main", "u.txt", "u");
  git(repo.work, {"fetch", "-q", "origin"});
  std::string origin_tip = tip(repo.work, "refs/remotes/origin/main");
  auto dv = refresh_origin_tracking(repo.work, clone, "main");
  ASSERT_TRUE(dv.ok()) << dv.error().fmt();
  EXPECT_EQ(dv->kind, OriginRefresh::Kind::Diverged);
  EXPECT_EQ(dv->local, local);
  EXPECT_EQ(dv->origin, origin_tip);
  EXPECT_EQ(tip(clone, "refs/heads/main"), local);
}

TEST_F(Worktrees, ACheckoutWithoutOriginStillGivesTheCloneAnOriginHead) {
  RepoFixture repo(false);
  fs::path clone = repo.dir / "run-clone";
  // The test makes no repository at some-origin.git, so the clone must manage by recording the
  // URL, without reaching it.
  auto r = clone_shared(repo.work, clone, (repo.dir / "some-origin.git").string(), "main");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(r->kind, OriginRefresh::Kind::Level);
  EXPECT_EQ(trimmed_text(git(clone, {"symbolic-ref", "refs/remotes/origin/HEAD"})), "refs/remotes/origin/main");
  // origin's copy of the base branch as the clone made it: the checkout's own branch.
  EXPECT_EQ(tip(clone, "refs/remotes/origin/HEAD"), repo.head());
  EXPECT_EQ(trimmed_text(git(clone, {"remote", "get-url", "origin"})), (repo.dir / "some-origin.git").string());
}

}  // namespace
}  // namespace korvel::git
