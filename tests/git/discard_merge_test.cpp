#include <gtest/gtest.h>

#include "git/merge.hpp"
#include "git_env.hpp"
#include "support/fixtures.hpp"

namespace korvel::git {
namespace {

using test_support::git;
using test_support::read_file;
using test_support::RepoFixture;
using test_support::write_file;

// `merge --abort` refuses when a file the merge brought in cleanly was edited afterwards; a hard
// reset would then go through and take that edit with it. The edit must survive.
TEST(DiscardMergeInProgress, AFailedAbortLeavesUnrelatedWorkAlone) {
  git_test::hermetic_process_env();
  RepoFixture repo(false);
  repo.commit("clean.txt", "base\n");
  git(repo.work, {"checkout", "-q", "-b", "other"});
  repo.commit("c.txt", "theirs\n");
  repo.commit("clean.txt", "from other\n");
  git(repo.work, {"checkout", "-q", "main"});
  repo.commit("c.txt", "ours\n");
  auto m = merge_no_edit(repo.work, "other", "merge other");
  ASSERT_TRUE(m.ok() && m->has_value());
  write_file(repo.work / "clean.txt", "edited by hand after the merge stopped\n");
  write_file(repo.work / "README.md", "tracked edit\n");

  auto d = discard_merge_in_progress(repo.work);
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().message().find("git merge --abort could not abandon it"), std::string::npos)
      << d.error().message();
  EXPECT_EQ(read_file(repo.work / "clean.txt"), "edited by hand after the merge stopped\n");
  EXPECT_EQ(read_file(repo.work / "README.md"), "tracked edit\n");
  auto still = has_unresolved_conflicts(repo.work);
  ASSERT_TRUE(still.ok());
  EXPECT_TRUE(still->has_value());
}

}  // namespace
}  // namespace korvel::git
