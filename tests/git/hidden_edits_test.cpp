// The edits git is told not to look at, read from the index file itself, against what git lists
// (`ls-files -v`) in every index form git writes: versions 2, 3 and 4, a split index and a
// sparse one.

#include "git/index.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git/git_env.hpp"
#include "git/refs.hpp"
#include "support/fixtures.hpp"

namespace korvel::git {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::write_file;

std::vector<std::string> paths_of(const std::vector<HiddenEdit>& edits) {
  std::vector<std::string> out;
  for (const auto& e : edits) out.push_back(e.path + (e.assume_unchanged ? " a" : "") + (e.skip_worktree ? " s" : ""));
  return out;
}

TEST(HiddenEdits, EveryIndexFormReadsAsGitListsIt) {
  git_test::hermetic_process_env();
  struct Form {
    const char* name;
    const char* version;
    bool split;
  };
  const std::vector<Form> forms = {
      {"version 2", "2", false}, {"version 3", "3", false}, {"version 4", "4", false}, {"split", "3", true}};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    test_support::RepoFixture repo(false);
    const fs::path w = repo.work;
    for (const char* f : {"a.txt", "deep/er/b.txt", "deep/er/c.txt", "long-name-that-shares-a-prefix.txt", "z.txt"})
      write_file(w / f, std::string(f) + "\n");
    git(w, {"add", "-A"});
    git(w, {"commit", "-q", "-m", "files"});
    auto with = [&](std::vector<std::string> args) {
      if (form.split) args.insert(args.begin(), {"-c", "core.splitIndex=true"});
      git(w, args);
    };
    with({"update-index", "--index-version", form.version});
    if (form.split) with({"update-index", "--split-index"});
    with({"update-index", "--assume-unchanged", "deep/er/b.txt"});
    with({"update-index", "--skip-worktree", "long-name-that-shares-a-prefix.txt", "a.txt"});
    write_file(w / "deep/er/b.txt", "edited\n");
    write_file(w / "long-name-that-shares-a-prefix.txt", "edited\n");
    // Marked, and holding what the index does: no edit.
    with({"update-index", "--assume-unchanged", "z.txt"});

    auto edits = hidden_index_edits(w, w / ".git" / "index");
    ASSERT_TRUE(edits.ok()) << edits.error().fmt();
    EXPECT_EQ(paths_of(*edits), (std::vector<std::string>{"deep/er/b.txt a", "long-name-that-shares-a-prefix.txt s"}));
    auto under = hidden_index_edits(w, w / ".git" / "index", {"deep"});
    ASSERT_TRUE(under.ok());
    EXPECT_EQ(paths_of(*under), (std::vector<std::string>{"deep/er/b.txt a"}));
    auto dirty = is_dirty(w);
    ASSERT_TRUE(dirty.ok());
    EXPECT_TRUE(*dirty);

    // Once the marks are off, git sees the edits itself; put back, they hide them again.
    ASSERT_TRUE(mark_hidden_edits(w, *edits, false).ok());
    EXPECT_EQ(test_support::git_line(w, {"status", "--porcelain"}).empty(), false);
    ASSERT_TRUE(mark_hidden_edits(w, *edits, true).ok());
    EXPECT_EQ(test_support::git_line(w, {"ls-files", "-v", "deep/er/b.txt"}), "h deep/er/b.txt");
  }
}

TEST(HiddenEdits, ASparseIndexsDirectoriesHoldNoEdit) {
  git_test::hermetic_process_env();
  test_support::RepoFixture repo(false);
  const fs::path w = repo.work;
  write_file(w / "in/a.txt", "a\n");
  write_file(w / "out/b.txt", "b\n");
  git(w, {"add", "-A"});
  git(w, {"commit", "-q", "-m", "files"});
  git(w, {"sparse-checkout", "set", "--sparse-index", "in"});
  git(w, {"update-index", "--assume-unchanged", "in/a.txt"});
  write_file(w / "in/a.txt", "edited\n");
  auto edits = hidden_index_edits(w, w / ".git" / "index");
  ASSERT_TRUE(edits.ok()) << edits.error().fmt();
  EXPECT_EQ(paths_of(*edits), (std::vector<std::string>{"in/a.txt a"}));
}

}  // namespace
}  // namespace korvel::git
