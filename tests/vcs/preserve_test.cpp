#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vcs/session_base_state.hpp"
#include "vcs/vcs.hpp"
#include "vcs_fixture.hpp"

namespace korvel::vcs {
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
  git(worktree, {"add", "-A"});
  git(worktree, {"commit", "-q", "-m", "base of the conflict"});
  git(worktree, {"branch", "other"});
  for (const auto& p : paths) write_file(worktree / p, "ours\n");
  git(worktree, {"commit", "-q", "-am", "ours"});
  git(worktree, {"checkout", "-q", "other"});
  for (const auto& p : paths) write_file(worktree / p, "theirs\n");
  git(worktree, {"commit", "-q", "-am", "theirs"});
  git(worktree, {"checkout", "-q", "-"});
  auto merge = git_result(worktree, {"merge", "-q", "--no-edit", "other"});
  ASSERT_NE(merge.exit_code, 0);
}

TEST(RefuseUnfinishedMerge, NoDirectoryOrNoMergePasses) {
  SessionFixture s;
  EXPECT_TRUE(refuse_unfinished_merge(s.home.path() / "missing", "b", "x").ok());
  write_file(s.home.path() / "file", "x");
  EXPECT_TRUE(refuse_unfinished_merge(s.home.path() / "file", "b", "x").ok());
  EXPECT_TRUE(refuse_unfinished_merge(s.clone, "feature/x", "x").ok());
}

TEST(RefuseUnfinishedMerge, Texts) {
  struct Case {
    int unmerged;
    bool stage_all;
    std::string state;
  };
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
    for (int i = 1; i <= c.unmerged; ++i) paths.push_back(fmt::format("f{:02}.txt", i));
    stop_merge_on_conflicts(s.clone, paths);
    if (c.stage_all) git(s.clone, {"add", "-A"});
    std::string merge_head = SessionFixture::rev(s.clone, "MERGE_HEAD");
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

TEST(RefuseUnfinishedMerge, CommandsQuoteTheWorktreePath) {
  SessionFixture s;
  fs::path spaced = s.repo.dir.path() / "my tree";
  git(s.clone, {"worktree", "add", "-q", "-b", "spaced", spaced.string()});
  stop_merge_on_conflicts(spaced, {"a.txt"});
  auto r = refuse_unfinished_merge(spaced, "spaced", "ask again");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("`git -C '" + spaced.string() + "' commit --no-edit`"), std::string::npos);
  EXPECT_NE(r.error().message().find("`git -C '" + spaced.string() + "' merge --abort`; then ask again"),
            std::string::npos);
}

}  // namespace
}  // namespace korvel::vcs
