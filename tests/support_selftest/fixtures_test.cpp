#include "support/fixtures.hpp"

#include <gtest/gtest.h>

namespace korvel::test_support {
namespace {

TEST(Fixtures, RepoWithOriginHasPushedMain) {
  RepoFixture repo;
  std::string id = repo.commit("a.txt", "a\n", "second");
  git(repo.work, {"push", "-q", "origin", "main"});
  std::string remote = git(repo.origin, {"rev-parse", "main"});
  EXPECT_EQ(remote, id + "\n");
}

// A step that failed to name a place hands on an empty path, or a relative one once a name is
// joined to it: git must not then run in or below the test's own directory, which lies inside the
// project's checkout.
TEST(Fixtures, GitIsNeverRunWithoutARepository) {
  for (const char* place : {"", "lib", "worktree/lib", "."}) {
    SCOPED_TRACE(place);
    CmdResult r = git_result(place, {"rev-parse", "--show-toplevel"});
    EXPECT_EQ(r.exit_code, 128);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no repository given"), std::string::npos) << r.err;
  }
}

// A git the tests start some other way (korvel itself, a helper of their own) finds no
// repository from the test's own directory either.
TEST(Fixtures, GitStartedInTheTestsDirectoryFindsNoRepository) {
  CmdResult r = run({"git", "rev-parse", "--show-toplevel"}, std::filesystem::current_path());
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "");
}

TEST(Fixtures, RunFeedsInputAndCapturesBothPipes) {
  std::string big(1 << 20, 'x');
  CmdResult r = run({"sh", "-c", "cat; echo err >&2; exit 3"}, {}, {}, big);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_EQ(r.err, "err\n");
}

}  // namespace
}  // namespace korvel::test_support
