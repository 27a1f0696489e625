/*
 * Brings a feature branch up to a base that has moved and checks the branch, the journal and the
 * repository state afterwards. The fixture uses local repositories only: a second clone moves main
 * on a bare origin, and the clone under test learns of it by fetching. Without an old base
 * catch_up_with_base merges; with one it replays the branch's own commits by rebase. When every
 * attempt conflicts it refuses, with the branch back at its old tip and no merge or rebase left
 * open.
 */
#include "publish/base_catch_up.hpp"

#include <gtest/gtest.h>

#include "publish/journal_lines.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::publish {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::git_result;
using test_support::journal_records;
using test_support::RepoFixture;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using test_support::trimmed;

// A clone of a local bare origin: feature changes a.txt; a second clone ("upstream") moves main.
class CatchUp : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env;
  RepoFixture repo;
  fs::path upstream;
  stream::EventStream stream;
  BaseCatchUp request;

  void SetUp() override {
    for (const auto& [k, v] : test_support::hermetic_git_env()) env.set(k, v);
    // Set before the stream is opened, so that the journal is written under the temporary
    // directory.
    env.set("KORVEL_HOME", home.path().string());
    stream = *stream::open("s-catch-up");
    // This version of a.txt must be pushed before upstream is cloned: it is the common ancestor,
    // so edits of the same line on main and on feature conflict.
    repo.commit("a.txt", "start\n", "start");
    git(repo.work, {"push", "-q", "origin", "main"});
    upstream = repo.dir.path() / "upstream";
    git(repo.dir.path(), {"clone", "-q", repo.origin.string(), upstream.string()});
    git(repo.work, {"checkout", "-q", "-b", "feature"});
    repo.commit("a.txt", "feature\n", "feature edit");
    // Clone, worktree and checkout are one directory here, and feature stays checked out in it.
    request.clone = repo.work;
    request.worktree = repo.work;
    request.branch = "feature";
    request.checkout = repo.work;
    // This is the plain branch name that events carry, while the tests pass the ref to merge, such
    // as origin/main, as an argument of its own.
    request.change_base = "main";
    request.identity = "github.com/acme/tool";
    request.base_merge = merge_path::BaseMerge::Always;
    // Answers that no host is involved, so these tests depend on local git alone.
    request.hosts = [](const std::string&, const std::string&) -> Result<merge_path::HostUpToDate> {
      return merge_path::HostUpToDate::NoHost;
    };
  }
  // Commits on upstream's main and pushes it; the clone learns of it only when it fetches.
  std::string upstream_commit(const std::string& file, const std::string& content, const std::string& message) {
    write_file(upstream / file, content);
    git(upstream, {"add", "-A"});
    git(upstream, {"commit", "-q", "-m", message});
    git(upstream, {"push", "-q", "origin", "main"});
    return trimmed(git(upstream, {"rev-parse", "HEAD"}));
  }
  // Reads the branch by name and not HEAD, which a rebase in progress would leave detached.
  std::string feature() { return trimmed(git(repo.work, {"rev-parse", "feature"})); }
  // A stopped merge leaves MERGE_HEAD, and a stopped rebase leaves one of two directories
  // depending on the git backend, so all three are checked.
  bool in_progress() {
    return git_result(repo.work, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).exit_code == 0 ||
           fs::exists(repo.work / ".git" / "rebase-merge") || fs::exists(repo.work / ".git" / "rebase-apply");
  }
  // Kinds come in journal order, so comparing the list checks the order of events as well as their
  // number.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : journal_records(stream.path)) out.push_back(e.kind);
    return out;
  }
};

TEST_F(CatchUp, ABaseTheCloneLacksIsNothingToCatchUpWith) {
  const std::string before = feature();
  // A base ref that does not resolve counts as success: nothing is merged and no decision is
  // recorded.
  ASSERT_TRUE(catch_up_with_base(request, stream, "origin/nowhere").ok());
  EXPECT_EQ(feature(), before);
  EXPECT_TRUE(kinds().empty());
}

TEST_F(CatchUp, TheDecisionIsRecordedAndACleanMergeCatchesUp) {
  // Main adds a file that feature does not touch, so the merge cannot conflict.
  upstream_commit("b.txt", "b\n", "main adds b");
  git(repo.work, {"fetch", "-q", "origin"});
  ASSERT_TRUE(catch_up_with_base(request, stream, "origin/main").ok());
  // Exit code 0 from --is-ancestor means that feature now contains origin/main.
  EXPECT_EQ(git_result(repo.work, {"merge-base", "--is-ancestor", "origin/main", "feature"}).exit_code, 0);
  EXPECT_EQ(kinds(), std::vector<std::string>{"base-merge"});
  const auto event = journal_records(stream.path)[0];
  EXPECT_EQ(event.payload.find("decision")->as_string(), "merged");
  EXPECT_EQ(event.payload.find("base")->as_string(), "main");

  // Already carried: the decision is recorded and nothing moves.
  const std::string caught_up = feature();
  ASSERT_TRUE(catch_up_with_base(request, stream, "origin/main").ok());
  EXPECT_EQ(feature(), caught_up);
  EXPECT_EQ(journal_records(stream.path).back().payload.find("decision")->as_string(), "skipped");
}

TEST_F(CatchUp, AConflictThatTheBaseMovesAwayFromIsCaughtUpOnTheNextAttempt) {
  // The first attempt sees "start" changed to "upstream" on one side and to "feature" on the
  // other, which conflicts.
  upstream_commit("a.txt", "upstream\n", "main edits a");
  git(repo.work, {"fetch", "-q", "origin"});
  // Upstream reverts its edit after this clone fetched: only the fetch between attempts sees it.
  git(upstream, {"revert", "--no-edit", "HEAD"});
  // After the revert main's a.txt is "start" again, as in the common ancestor, so only feature has
  // changed it and the merge is clean.
  git(upstream, {"push", "-q", "origin", "main"});
  const std::string reverted = trimmed(git(upstream, {"rev-parse", "HEAD"}));
  auto caught = catch_up_with_base(request, stream, "origin/main");
  ASSERT_TRUE(caught.ok()) << caught.error().fmt();
  // Containing the revert shows that a later attempt merged a newly fetched main and not the ref
  // it began with.
  EXPECT_EQ(git_result(repo.work, {"merge-base", "--is-ancestor", reverted, "feature"}).exit_code, 0);
  EXPECT_EQ(kinds(), std::vector<std::string>{"base-merge"}) << "the forgotten conflict is not recorded";
  EXPECT_FALSE(in_progress());
}

TEST_F(CatchUp, EveryAttemptConflictingKeepsTheBranchAndRefuses) {
  // Nothing moves the origin after this, so fetching between attempts brings the same conflict
  // back each time.
  upstream_commit("a.txt", "upstream\n", "main edits a");
  git(repo.work, {"fetch", "-q", "origin"});
  const std::string before = feature();
  auto refused = catch_up_with_base(request, stream, "origin/main");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::SyncConflict);
  EXPECT_EQ(refused.error().message(),
            "origin/main conflicts with feature in a.txt after 3 bounded attempts; the branch is retained. Resolve the "
            "conflict on it — merge origin/main into feature — and then land it with `korvel publish-branch feature "
            "--repo " + repo.work.string() + "`");
  // The tip must be exactly the old one, so no failed attempt may leave a commit on the branch.
  EXPECT_EQ(feature(), before);
  EXPECT_FALSE(in_progress());
  // The decision to merge comes first, and three conflicting attempts give one conflict event, not
  // three.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"base-merge", "sync-conflict"}));
  const auto conflict = journal_records(stream.path)[1].payload;
  EXPECT_EQ(conflict.find("branch")->as_string(), "feature");
  EXPECT_EQ(conflict.find("base")->as_string(), "main");
}

TEST_F(CatchUp, AReplayThatConflictsNamesTheReplayCommand) {
  // Local main has not moved since feature was cut from it, so this is the fork point, and only
  // the "feature edit" commit lies above it.
  const std::string old_base = trimmed(git(repo.work, {"rev-parse", "main"}));
  upstream_commit("a.txt", "upstream\n", "main edits a");
  git(repo.work, {"fetch", "-q", "origin"});
  // The extra argument selects the replay: commits after old_base are put onto origin/main instead
  // of main being merged in.
  auto refused = catch_up_with_base(request, stream, "origin/main", old_base);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "origin/main conflicts with feature in a.txt after 3 bounded attempts; the branch is retained. origin/main "
            "already carries what feature was stacked on, so only its own commits are replayed onto it. Resolve the "
            "conflict on it — replay it with `git rebase --onto origin/main " + old_base +
                " feature` — and then land it with `korvel publish-branch feature --repo " + repo.work.string() + "`");
  EXPECT_EQ(kinds(), std::vector<std::string>{"sync-conflict"}) << "a replay asks for no decision";
  EXPECT_FALSE(in_progress());
}

TEST_F(CatchUp, AReplayThatFailsOtherwiseIsReportedOnce) {
  // Forty d's have the form of a commit id but name no commit here, so the rebase fails before
  // there is any conflict.
  auto failed = catch_up_with_base(request, stream, "origin/main", std::string(40, 'd'));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(failed.error().message().rfind("git rebase --onto origin/main " + std::string(40, 'd') + " feature failed: ", 0),
            0u)
      << failed.error().message();
  // This failure is not a conflict, so no sync-conflict event may appear.
  EXPECT_TRUE(kinds().empty());
  EXPECT_FALSE(in_progress());
}

TEST(CatchUpWithoutOrigin, ThreeAttemptsWithNoFetchAndTheTailOfManyPaths) {
  TempDir home;
  ScopedEnv env;
  for (const auto& [k, v] : test_support::hermetic_git_env()) env.set(k, v);
  env.set("KORVEL_HOME", home.path().string());
  RepoFixture repo(false);
  auto stream = *stream::open("s-no-origin");
  std::vector<std::string> names;
  // Yields fa.txt to fl.txt, twelve names. The message lists the first ten, up to fj.txt, and
  // counts the other 12 - 10 = 2.
  for (int i = 0; i < 12; ++i) names.push_back("f" + std::string(1, static_cast<char>('a' + i)) + ".txt");
  // The ancestor and both branches need their own committed version of these files, or fewer than
  // twelve would conflict. The files named in the repo.commit calls differ, so they add no
  // conflicts.
  for (const auto& n : names) write_file(repo.work / n, "start\n");
  repo.commit("start.txt", "s\n", "start");
  git(repo.work, {"checkout", "-q", "-b", "feature"});
  for (const auto& n : names) write_file(repo.work / n, "feature\n");
  repo.commit("x.txt", "x\n", "feature edits");
  git(repo.work, {"checkout", "-q", "main"});
  for (const auto& n : names) write_file(repo.work / n, "main\n");
  repo.commit("y.txt", "y\n", "main edits");
  git(repo.work, {"checkout", "-q", "feature"});

  // Values are matched by position, so they must follow the member order of BaseCatchUp; the final
  // braces leave the last member empty.
  BaseCatchUp request{repo.work, repo.work, "feature", repo.work, "main", "local/tool", merge_path::BaseMerge::Always,
                      {}};
  // The base is the local branch, as there is no origin to fetch from, and the attempts are still
  // counted to three.
  auto refused = catch_up_with_base(request, stream, "main");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind(
                "main conflicts with feature in fa.txt, fb.txt, fc.txt, fd.txt, fe.txt, ff.txt, fg.txt, fh.txt, fi.txt, "
                "fj.txt, and 2 more after 3 bounded attempts",
                0),
            0u)
      << refused.error().message();
  // Exit code 1 means that MERGE_HEAD does not exist, so the last merge was aborted.
  EXPECT_EQ(git_result(repo.work, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).exit_code, 1);
}

}  // namespace
}  // namespace korvel::publish
