/*
 * Runs refuse_unfinished_merge and preserve_session_work against real git repositories instead of
 * mocks. Each case builds a fresh SessionFixture, brings its clone into a state with git commands,
 * opens the stream for the session token, makes the call, and then reads the outcome back from
 * git. For the preserve step that outcome has up to three places: HEAD of the clone, the branch
 * ref in the execution checkout, and the session's journal. Messages a user acts on are compared
 * word for word in several cases, so a change of wording has to be made here too.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vcs/vcs_fixture.hpp"
#include "workspace/preserve_work.hpp"
#include "workspace/session_base_state.hpp"

namespace korvel::workspace {
namespace {

using vcs_test::git;
using vcs_test::git_result;
using vcs_test::SessionFixture;
using vcs_test::write_file;
namespace fs = std::filesystem;

// Leaves `worktree` (on its branch) stopped in a merge of `other` that conflicts in `paths`.
void stop_merge_on_conflicts(const fs::path& worktree, const std::vector<std::string>& paths) {
  std::string branch = SessionFixture::rev(worktree, "HEAD");
  for (const auto& p : paths) write_file(worktree / p, "base\n");
  // The paths need a common ancestor in which they hold "base"; both branches then change that
  // same line, which is what makes git stop instead of merging.
  git(worktree, {"add", "-A"});
  git(worktree, {"commit", "-q", "-m", "base of the conflict"});
  // The branch is cut here, before "ours" is committed, so the two sides fork from the base
  // commit. Cut later, it would already contain "ours" and the merge would be trivial.
  git(worktree, {"branch", "other"});
  for (const auto& p : paths) write_file(worktree / p, "ours\n");
  git(worktree, {"commit", "-q", "-am", "ours"});
  git(worktree, {"checkout", "-q", "other"});
  for (const auto& p : paths) write_file(worktree / p, "theirs\n");
  git(worktree, {"commit", "-q", "-am", "theirs"});
  // "-" names the branch checked out before, so the helper works on whatever branch the worktree
  // was on.
  git(worktree, {"checkout", "-q", "-"});
  // The merge is meant to fail, so its exit code is needed as a value.
  auto merge = git_result(worktree, {"merge", "-q", "--no-edit", "other"});
  // A fatal assertion only leaves this helper. The calling test goes on after it, with the failure
  // recorded.
  ASSERT_NE(merge.exit_code, 0);
}

TEST(RefuseUnfinishedMerge, NoDirectoryOrNoMergePasses) {
  SessionFixture s;
  // Three inputs pass: a path that does not exist, a plain file, and a clone with no merge under
  // way. None of them can hold an unfinished merge, so the check must not turn them into errors.
  EXPECT_TRUE(refuse_unfinished_merge(s.home.path() / "missing", "b", "x").ok());
  write_file(s.home.path() / "file", "x");
  EXPECT_TRUE(refuse_unfinished_merge(s.home.path() / "file", "b", "x").ok());
  EXPECT_TRUE(refuse_unfinished_merge(s.clone, "feature/x", "x").ok());
}

TEST(RefuseUnfinishedMerge, Texts) {
  struct Case {
    // Number of files that conflict; the test names them f01.txt, f02.txt and so on.
    int unmerged;
    bool stage_all;
    std::string state;
  };
  // The message lists at most ten paths and counts the rest: 12 conflicts give f01 to f10 and "2
  // more". With two conflicts that are both staged no path is left to name, so the text says the
  // commit is what is missing.
  const Case cases[] = {
      {1, false, "f01.txt still unmerged"},
      {12, false,
       "f01.txt, f02.txt, f03.txt, f04.txt, f05.txt, f06.txt, f07.txt, f08.txt, f09.txt, f10.txt, and 2 more still "
       "unmerged"},
      {2, true, "every conflicted path is staged, but the merge is not committed"},
  };
  for (const auto& c : cases) {
    SessionFixture s;
    std::vector<std::string> paths;
    // Two digits keep name order equal to number order: f02 sorts before f10, where f2 would sort
    // after it.
    for (int i = 1; i <= c.unmerged; ++i) paths.push_back(fmt::format("f{:02}.txt", i));
    stop_merge_on_conflicts(s.clone, paths);
    // Staging clears the conflict entries from the index but leaves MERGE_HEAD in place, so the
    // merge is still unfinished and must still be refused.
    if (c.stage_all) git(s.clone, {"add", "-A"});
    std::string merge_head = SessionFixture::rev(s.clone, "MERGE_HEAD");
    // The last argument is the caller's own next step; it appears in the message unchanged after
    // "then".
    auto r = refuse_unfinished_merge(s.clone, "feature/x", "adopt it again with `korvel session adopt s-1`");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::SyncConflict);
    EXPECT_EQ(r.error().exit_code(), 3);
    std::string w = s.clone.string();
    EXPECT_EQ(r.error().message(),
              "the worktree " + w + " of branch feature/x holds an unfinished merge of " + merge_head + ": " + c.state +
                  ". The merge must be concluded first — committing or publishing the tree now would conclude it "
                  "with whatever the files hold, markers included — so nothing was committed or pushed. Resolve each "
                  "path, stage it and commit the merge with `git -C " + w + " commit --no-edit`, or abandon it with "
                  "`git -C " + w + " merge --abort`; then adopt it again with `korvel session adopt s-1`");
  }
}

TEST(RefuseUnfinishedMerge, UnmergedPathsThatAreNotTextFailInsteadOfPassing) {
  SessionFixture s;
  // The byte 0xE9 followed by a dot is not valid UTF-8, so this name cannot be taken as text.
  // Treating that as "no conflicts" would let the merge through.
  stop_merge_on_conflicts(s.clone, {"caf\xe9.txt"});
  auto r = refuse_unfinished_merge(s.clone, "feature/x", "ask again");
  ASSERT_FALSE(r.ok());
  // The path is bytes to git, and it is named among the conflicts like any other.
  EXPECT_NE(r.error().message().find("caf"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("merge --abort"), std::string::npos) << r.error().message();
}

TEST(RefuseUnfinishedMerge, CommandsQuoteTheWorktreePath) {
  SessionFixture s;
  fs::path spaced = s.repo.dir.path() / "my tree";
  // A linked worktree keeps its MERGE_HEAD in its own directory under the main repository, and its
  // .git is a file. The check has to find the merge there as well, not just in an ordinary clone.
  git(s.clone, {"worktree", "add", "-q", "-b", "spaced", spaced.string()});
  stop_merge_on_conflicts(spaced, {"a.txt"});
  auto r = refuse_unfinished_merge(spaced, "spaced", "ask again");
  ASSERT_FALSE(r.ok());
  // The space in "my tree" calls for shell quotes, so that the command can be pasted as it stands.
  // The Texts test shows the other side: a path that needs no quoting is printed bare.
  EXPECT_NE(r.error().message().find("`git -C '" + spaced.string() + "' commit --no-edit`"), std::string::npos);
  EXPECT_NE(r.error().message().find("`git -C '" + spaced.string() + "' merge --abort`; then ask again"),
            std::string::npos);
}

}  // namespace
}  // namespace korvel::workspace

namespace korvel::workspace {
namespace {

// Returns the first paragraph of the commit message; git ends its output with a newline, which is
// cut so that callers can compare exactly.
std::string subject_of(const fs::path& dir, const std::string& rev) {
  std::string s = git(dir, {"log", "-1", "--format=%s", rev});
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}
// Returns the whole message, trailers included. All newlines at the end are cut, so a comparison
// does not depend on how many git prints.
std::string message_of(const fs::path& dir, const std::string& rev) {
  std::string s = git(dir, {"log", "-1", "--format=%B", rev});
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(PreserveSessionWork, CleanWorktreeMakesNoCommitAndStillCarriesTheBranch) {
  SessionFixture s;
  std::string tip = s.commit_in_clone("a.txt", "a\n", "feat: a");
  auto stream = stream::open(s.record.token);
  ASSERT_TRUE(stream.ok());
  // The last argument says whether the session stopped in the middle of a step. False gives the
  // plain subject, true adds the incomplete-step marks checked further down.
  auto r = preserve_session_work(s.record, *stream, false);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  // Branch and base are filled in even when no commit was made, since the caller still has a
  // branch to work with.
  EXPECT_EQ(*r, (PreservedSessionWork{"feature/x", "main", std::nullopt, false, std::nullopt}));
  EXPECT_EQ(SessionFixture::rev(s.clone, "HEAD"), tip);
  // The branch did not exist in the execution checkout under this tip before; carrying it over is
  // separate from committing and happens on a clean worktree too.
  EXPECT_EQ(SessionFixture::rev(s.repo.work, "refs/heads/feature/x"), tip);
  EXPECT_EQ(s.journal().find("commit-preserved"), std::string::npos);
}

TEST(PreserveSessionWork, WhatTheWorktreeHoldsBecomesOneCommit) {
  struct Case {
    const char* name;
    std::function<void(SessionFixture&)> leave;
  };
  // Each entry leaves one kind of change behind. The Latin-1 name passes here because git by
  // default prints such bytes as octal escapes, which keeps the status output plain ASCII; compare
  // the case with core.quotePath turned off.
  const Case cases[] = {
      {"staged", [](SessionFixture& s) { write_file(s.clone / "new.txt", "n\n"); git(s.clone, {"add", "new.txt"}); }},
      {"unstaged", [](SessionFixture& s) { write_file(s.clone / "README.md", "edited\n"); }},
      {"untracked", [](SessionFixture& s) { write_file(s.clone / "loose.txt", "l\n"); }},
      {"latin-1 name", [](SessionFixture& s) { write_file(s.clone / "caf\xe9.txt", "c\n"); }},
      {"deleted", [](SessionFixture& s) { fs::remove(s.clone / "README.md"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop so that each case starts from a single known HEAD and an empty journal
    // of its own.
    SessionFixture s;
    std::string before = SessionFixture::rev(s.clone, "HEAD");
    c.leave(s);
    auto stream = stream::open(s.record.token);
    ASSERT_TRUE(stream.ok());
    auto r = preserve_session_work(s.record, *stream, false);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    std::string head = SessionFixture::rev(s.clone, "HEAD");
    ASSERT_NE(head, before);
    // The old HEAD is the direct parent, which proves that one commit was added and not several.
    EXPECT_EQ(SessionFixture::rev(s.clone, "HEAD~1"), before);
    EXPECT_EQ(r->commit, head);
    EXPECT_FALSE(r->carries_incomplete_step);
    EXPECT_EQ(message_of(s.clone, "HEAD"), "chore: preserve work on feature/x");
    // Empty output also covers untracked files, so nothing was left out of the commit.
    EXPECT_EQ(git(s.clone, {"status", "--porcelain"}), "");
    EXPECT_EQ(SessionFixture::rev(s.repo.work, "refs/heads/feature/x"), head);
    std::string journal = s.journal();
    EXPECT_NE(journal.find("\"commit-preserved\""), std::string::npos) << journal;
    EXPECT_NE(journal.find("\"sha\":\"" + head + "\""), std::string::npos) << journal;
    // The journal keeps the same distinction as the commit message: "complete" here,
    // "incomplete-step" when the call is told that the session broke off.
    EXPECT_NE(journal.find("\"provenance\":\"complete\""), std::string::npos) << journal;
    EXPECT_NE(journal.find("\"phase\":\"development\""), std::string::npos) << journal;
    // Again on the unchanged worktree: no second commit.
    auto again = preserve_session_work(s.record, *stream, false);
    ASSERT_TRUE(again.ok()) << again.error().fmt();
    // An empty commit field tells the caller that this run added nothing, even though the branch
    // tip is a preserve commit of the earlier run.
    EXPECT_EQ(again->commit, std::nullopt);
    EXPECT_EQ(SessionFixture::rev(s.clone, "HEAD"), head);
  }
}

TEST(PreserveSessionWork, IncompleteStepMessagesAndTheirScan) {
  {
    SessionFixture s;
    write_file(s.clone / "w.txt", "w\n");
    auto stream = stream::open(s.record.token);
    auto r = preserve_session_work(s.record, *stream, true);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    EXPECT_TRUE(r->carries_incomplete_step);
    // The trailer stands in a last paragraph of its own, after a blank line, which is where git
    // looks for trailers. Without a rules file naming another prefix it starts with "Korvel-".
    EXPECT_EQ(message_of(s.clone, "HEAD"),
              "chore: preserve work on feature/x (incomplete step)\n\nPreserved by korvel after the session did not "
              "complete.\n\nKorvel-Status: incomplete");
    EXPECT_NE(s.journal().find("\"provenance\":\"incomplete-step\""), std::string::npos);
  }
  {
    // A stacked session under another trailer prefix: the change-base line closes the message.
    SessionFixture s;
    // Has to be in place before the call, which takes the trailer prefix from it: "Acme-" replaces
    // "Korvel-" in both trailers below.
    write_file(s.home.path() / "rules.yml",
               "version: 4\ntrailer_prefix: Acme-\nrules: []\ndefault: {publication: change-open, approvals: required}\n");
    git(s.clone, {"branch", "feature/a", "main"});
    // Setting the change base on the record is what makes the session a stacked one; it comes back
    // in the result and as the last trailer.
    s.record.change_base = "feature/a";
    write_file(s.clone / "w.txt", "w\n");
    auto stream = stream::open(s.record.token);
    auto r = preserve_session_work(s.record, *stream, true);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    EXPECT_EQ(r->change_base, std::optional<std::string>("feature/a"));
    EXPECT_TRUE(r->carries_incomplete_step);
    EXPECT_EQ(message_of(s.clone, "HEAD"),
              "chore: preserve work on feature/x (incomplete step)\n\nPreserved by korvel after the session did not "
              "complete.\n\nAcme-Status: incomplete\nAcme-Change-Base: feature/a");
  }
  {
    // An older commit of the branch was an incomplete step; this run's plain commit does not clear it.
    SessionFixture s;
    // The mark is in the subject alone, with no status trailer, so the scan has to recognise the
    // subject too.
    s.commit_in_clone("old.txt", "o\n", "chore: preserve work on feature/x (incomplete step)");
    write_file(s.clone / "w.txt", "w\n");
    auto stream = stream::open(s.record.token);
    auto r = preserve_session_work(s.record, *stream, false);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    EXPECT_EQ(subject_of(s.clone, "HEAD"), "chore: preserve work on feature/x");
    // True although this call passed false and its own commit is plain. The flag speaks for the
    // whole branch, not for the newest commit.
    EXPECT_TRUE(r->carries_incomplete_step);
  }
}

TEST(PreserveSessionWork, NothingStagedAfterStagingIsNoCommitRatherThanAFailure) {
  SessionFixture s;
  // An embedded repository tracked as a gitlink: its untracked file makes the status list it,
  // yet staging takes nothing.
  fs::path sub = s.clone / "sub";
  fs::create_directories(sub);
  git(sub, {"init", "-q", "-b", "main"});
  // The inner repository needs a commit, because a gitlink records a commit id; git refuses to add
  // a repository that has none.
  git(sub, {"commit", "-q", "--allow-empty", "-m", "inner"});
  git(s.clone, {"add", "sub"});
  git(s.clone, {"commit", "-q", "-m", "add sub"});
  // Git now reports sub as modified, but adding it would record the inner HEAD again, which has
  // not moved, so the index stays as it was.
  write_file(sub / "untracked.txt", "u\n");
  std::string before = SessionFixture::rev(s.clone, "HEAD");
  // Makes sure the case is the intended one: with a clean status the call would stop earlier and
  // never reach the staging.
  ASSERT_NE(git(s.clone, {"status", "--porcelain"}), "");
  auto stream = stream::open(s.record.token);
  auto r = preserve_session_work(s.record, *stream, false);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(r->commit, std::nullopt);
  EXPECT_EQ(SessionFixture::rev(s.clone, "HEAD"), before);
  // Finding nothing to commit does not end the step early; the branch is still carried to the
  // execution checkout.
  EXPECT_EQ(SessionFixture::rev(s.repo.work, "refs/heads/feature/x"), before);
  EXPECT_EQ(s.journal().find("commit-preserved"), std::string::npos);
}

TEST(PreserveSessionWork, UnreadableTextNeverReadsAsNothingToKeep) {
  {
    // A name git prints raw (quoting turned off) is not text: the dirty test fails, nothing is touched.
    SessionFixture s;
    // With this setting git prints the byte 0xE9 itself where it would otherwise print an escape,
    // so the status output stops being valid UTF-8.
    git(s.clone, {"config", "core.quotePath", "false"});
    write_file(s.clone / "caf\xe9.txt", "c\n");
    std::string before = SessionFixture::rev(s.clone, "HEAD");
    auto stream = stream::open(s.record.token);
    auto r = preserve_session_work(s.record, *stream, false);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("whether the work tree is clean cannot be told"), std::string::npos)
        << r.error().message();
    EXPECT_EQ(SessionFixture::rev(s.clone, "HEAD"), before);
    // rev gives an empty string for a ref that does not exist: the failure came before the branch
    // was carried over.
    EXPECT_EQ(SessionFixture::rev(s.repo.work, "refs/heads/feature/x"), "");
  }
  {
    // A Latin-1 commit message on the branch: the incomplete-step scan reads its bytes, finds no
    // marker in it, and the work is kept.
    SessionFixture s;
    // git commit would turn the bytes into UTF-8, so the commit object is written as it stands.
    std::string tree = SessionFixture::rev(s.clone, "HEAD^{tree}");
    // The new commit reuses the tree of HEAD and has HEAD as its parent, so files and index still
    // match once the branch points at it.
    std::string parent = SessionFixture::rev(s.clone, "HEAD");
    write_file(s.repo.dir.path() / "commit",
               "tree " + tree + "\nparent " + parent +
                   "\nauthor A <a@b> 1700000000 +0000\ncommitter A <a@b> 1700000000 +0000\n\nchore: caf\xe9\n");
    std::string id = git(s.clone, {"hash-object", "-t", "commit", "-w", (s.repo.dir.path() / "commit").string()});
    while (!id.empty() && id.back() == '\n') id.pop_back();
    // Moves the branch without a checkout. That is enough because the tree is the same, and the
    // worktree stays clean.
    git(s.clone, {"update-ref", "refs/heads/feature/x", id});
    auto stream = stream::open(s.record.token);
    auto r = preserve_session_work(s.record, *stream, false);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
  }
}

TEST(PreserveSessionWork, Refusals) {
  {
    SessionFixture s;
    stop_merge_on_conflicts(s.clone, {"a.txt"});
    // Lists the index with its stages, where a conflicted path has one entry per side. Staging the
    // path would fold them into one, so an equal list afterwards proves that the index was not
    // touched.
    std::string index_before = git(s.clone, {"ls-files", "-s"});
    std::string head = SessionFixture::rev(s.clone, "HEAD");
    auto stream = stream::open(s.record.token);
    auto r = preserve_session_work(s.record, *stream, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::SyncConflict);
    EXPECT_NE(r.error().message().find(
                  "; then close the session, which abandons the merge and keeps every commit, or ask again"),
              std::string::npos);
    EXPECT_EQ(git(s.clone, {"ls-files", "-s"}), index_before);
    EXPECT_EQ(SessionFixture::rev(s.clone, "HEAD"), head);
  }
  {
    SessionFixture s;
    s.record.worktree = s.repo.dir.path() / "gone";
    auto stream = stream::open(s.record.token);
    auto r = preserve_session_work(s.record, *stream, false);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 matches only at the start, so this is a prefix test; what the system
    // adds after the path is left open.
    EXPECT_EQ(r.error().message().rfind("cannot run git status --porcelain --untracked-files=normal in " + s.record.worktree.string(), 0), 0u)
        << r.error().message();
  }
  {
    // The execution checkout holds commits on the branch that the clone lacks; this run's commit stays.
    SessionFixture s;
    git(s.repo.work, {"branch", "feature/x"});
    git(s.repo.work, {"checkout", "-q", "feature/x"});
    s.repo.commit("theirs.txt", "t\n", "work elsewhere");
    // Back on main, so that feature/x is not the checked-out branch there and the refusal can only
    // come from the diverging commit.
    git(s.repo.work, {"checkout", "-q", "main"});
    write_file(s.clone / "w.txt", "w\n");
    auto stream = stream::open(s.record.token);
    auto r = preserve_session_work(s.record, *stream, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), "the execution checkout " + s.repo.work.string() +
                                       " refused branch feature/x; it holds work this session's clone does not, so "
                                       "nothing outside the session carries this branch");
    // The commit is made before the branch is handed over, and a refusal does not undo it: the
    // work stays in the clone.
    EXPECT_EQ(subject_of(s.clone, "HEAD"), "chore: preserve work on feature/x");
  }
  {
    // An invalid rules file stops the step before anything is written.
    SessionFixture s;
    // The open bracket is never closed, so the file does not parse as YAML.
    write_file(s.home.path() / "rules.yml", "version: [\n");
    write_file(s.clone / "w.txt", "w\n");
    std::string head = SessionFixture::rev(s.clone, "HEAD");
    auto stream = stream::open(s.record.token);
    auto r = preserve_session_work(s.record, *stream, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(SessionFixture::rev(s.clone, "HEAD"), head);
    // An empty list shows that the call stopped before staging, not merely before committing.
    EXPECT_EQ(git(s.clone, {"diff", "--cached", "--name-only"}), "");
  }
}

}  // namespace
}  // namespace korvel::workspace
