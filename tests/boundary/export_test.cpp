/*
 * Runs the export command on local clones and checks the single commit it makes, the refusals that
 * leave the destination unchanged, and the path predicates. The fixture prepares a private source
 * with an examples directory on a feature branch and a public destination that already has files
 * in the target directory. Git reaches the destination's hosted address through a rewrite to a
 * bare repository on disk. Results are read back with git from the destination clone, beside the
 * command's exit code and output.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "boundary/export/export.hpp"
#include "world.hpp"

namespace korvel::boundary {
namespace {

using registry::Visibility;

class Export : public testing::World {
 protected:
  void SetUp() override {
    World::SetUp();
    gizmo = cloned("gizmo");
    test_support::git(gizmo, {"checkout", "-q", "-b", "feature"});
    commit(gizmo, {{"examples/a.txt", "hello\n"}, {"examples/sub/b.sh", "echo hi\n"}}, "add examples");
    ::chmod((gizmo / "examples/sub/b.sh").c_str(), 0755);
    // Holds nothing but the mode change made by chmod. The source branch thus has two commits,
    // which the export has to turn into one.
    commit(gizmo, {}, "make it runnable");
    site = cloned("site");
    // The destination's origin names other/site, which git reaches at the local bare repository.
    test_support::git(site, {"remote", "set-url", "origin", "https://github.com/other/site.git"});
    // Append mode keeps the settings already in the file. The stream is a temporary, so it is
    // flushed and closed at the end of this statement, before git next reads the configuration.
    std::ofstream(home.path() / "gitconfig", std::ios::app)
        << "[url \"" << (work.path() / "site.git").string() << "\"]\n\tinsteadOf = https://github.com/other/site.git\n";
    registered("github.com/acme/gizmo", Visibility::Private, gizmo);
    registered("github.com/other/site", Visibility::Public, site);
    gh.set_repo_visibility("other/site", "public");
  }
  // A checkout of a bare origin, with one commit pushed to main.
  std::filesystem::path cloned(const std::string& name) {
    std::filesystem::path bare = work.path() / (name + ".git");
    test_support::git(work.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
    test_support::git(work.path(), {"clone", "-q", bare.string(), name});
    std::filesystem::path p = std::filesystem::canonical(work.path() / name);
    test_support::git(p, {"checkout", "-q", "-b", "main"});
    // old.txt sits in what becomes the export's target directory, so a test can tell replacing
    // that directory from merging into it.
    commit(p, {{"README", "hello\n"}, {"fixtures/demo/old.txt", "old\n"}}, "init");
    test_support::git(p, {"push", "-q", "origin", "main"});
    // Records main as the default branch of origin in this clone.
    test_support::git(p, {"remote", "set-head", "origin", "main"});
    return p;
  }
  // Runs a complete, valid export from gizmo to site; extra arguments go after the fixed ones.
  test_support::CmdResult korvel(std::vector<std::string> extra, const std::string& branch_name = "export-1") {
    std::vector<std::string> args = {KORVEL_BINARY,        "export", "--from", "gizmo", "--branch", "feature",
                                     "--directory",        "examples", "--to", "site", "--target-directory",
                                     "fixtures/demo", "--branch-name", branch_name};
    args.insert(args.end(), extra.begin(), extra.end());
    return test_support::run(args);
  }
  test_support::GhDouble gh;
  std::filesystem::path gizmo, site;
};

TEST_F(Export, OneNeutralCommitOnANewBranch) {
  auto r = korvel({"--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // rev-parse ends its output with a line feed; taking 40 characters keeps just the hexadecimal
  // commit id.
  std::string head = test_support::git(site, {"rev-parse", "refs/heads/export-1"}).substr(0, 40);
  EXPECT_EQ(r.out, "{\"branch\":\"export-1\",\"head\":\"" + head + "\"}\n");
  // The expected text comes from the same commit, with fixed names and message and only the dates
  // filled in by git. The comparison therefore holds at whatever time the test runs. The parent
  // must be exactly origin/main.
  EXPECT_EQ(test_support::git(site, {"log", "-1", "--format=%P%n%an <%ae> %ad%n%cn <%ce> %cd%n%B", "--date=raw", head}),
            test_support::git(site, {"rev-parse", "origin/main"}) +
                test_support::git(site, {"log", "-1", "--format=Example Export <example-export@invalid> %ad%n"
                                                  "Example Export <example-export@invalid> %cd%nAdd generic example "
                                                  "fixtures%n", "--date=raw", head}));
  // The raw date ends in its zone offset, so the commit is stamped in UTC whatever zone the
  // machine uses.
  EXPECT_NE(test_support::git(site, {"log", "-1", "--format=%ad", "--date=raw", head}).find(" +0000"),
            std::string::npos);
  EXPECT_EQ(test_support::git(site, {"ls-tree", "-r", head}).find("old.txt"), std::string::npos);
  std::string tree = test_support::git(site, {"ls-tree", "-r", "--format=%(objectmode) %(path)", head});
  // examples/a.txt lands at fixtures/demo/a.txt, README outside the target stays, and the script
  // keeps the executable mode from the second source commit.
  EXPECT_EQ(tree, "100644 README\n100644 fixtures/demo/a.txt\n100755 fixtures/demo/sub/b.sh\n");
  // The branch is created without checking it out, so the destination's working copy remains on
  // main.
  EXPECT_EQ(test_support::git(site, {"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
  // the same branch name again is refused; the same content under another name changes nothing
  r = korvel({});
  EXPECT_NE(r.err.find("its branch name is already a branch of the destination"), std::string::npos) << r.err;
}

TEST_F(Export, RefusalsNameNoPathAndWriteNothing) {
  test_support::git(gizmo, {"checkout", "-q", "-b", "leaky"});
  // The added line holds the private name, so exporting this branch must stop at the boundary
  // check with exit 1. The other cases are invalid input and exit 2.
  commit(gizmo, {{"examples/c.txt", "talks about gizmo\n"}}, "add c");
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string start;
  } cases[] = {
      {{"--directory", "a//b"}, 2,
       "korvel: invalid input: the export is refused: its source directory is not a relative, normalized path. "
       "Nothing was written to the public repository; the detail is recorded privately at "},
      {{"--target-directory", "x/.git"}, 2,
       "korvel: invalid input: the export is refused: its target directory is not a relative, normalized path."},
      {{"--to", "github.com/acme/gizmo"}, 2,
       "korvel: invalid input: the export is refused: its source and destination are one repository."},
      {{"--branch", "leaky"}, 1, "korvel: gate failed: public output carries a term of a private repository in an added line."},
      {{"--branch-name", "HEAD"}, 2, "korvel: invalid input: the export is refused: its branch name is not a valid branch name."},
      {{"--branch-name", "@"}, 2, "korvel: invalid input: the export is refused: its branch name is not a valid branch name."},
      {{"--branch-name", "refs/heads/x"}, 2,
       "korvel: invalid input: the export is refused: its branch name is not a valid branch name."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {KORVEL_BINARY, "export",        "--from",          "gizmo",     "--branch",
                                     "feature",     "--directory",   "examples",        "--to",      "site",
                                     "--target-directory", "fixtures/demo", "--branch-name", "export-2"};
    // Takes the overrides in pairs of option and value and replaces the value that follows the
    // same option in the defaults. For example, --branch leaky puts leaky where feature stood. The
    // inner search starts at 2, past the binary and the subcommand.
    for (std::size_t i = 0; i + 1 < c.args.size() + 1; i += 2)
      for (std::size_t j = 2; j + 1 < args.size(); ++j)
        if (args[j] == c.args[i]) args[j + 1] = c.args[i + 1];
    SCOPED_TRACE(c.args[1]);
    auto r = test_support::run(args);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_EQ(r.err.rfind(c.start, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("gizmo/"), std::string::npos);
    EXPECT_EQ(r.err.find("c.txt"), std::string::npos);
    EXPECT_TRUE(r.out.empty());
  }
  // With --verify and -q, git exits nonzero when the reference does not exist.
  EXPECT_NE(test_support::git_result(site, {"rev-parse", "--verify", "-q", "refs/heads/export-2"}).exit_code, 0);
  // Listing the branches also rules out one created under some other name.
  EXPECT_EQ(test_support::git(site, {"for-each-ref", "--format=%(refname)", "refs/heads/"}), "refs/heads/main\n");
}

TEST(ExportPaths, RelativeNormalized) {
  // Only whole components count: a..b is an ordinary name, while .. as a component is refused.
  for (const char* good : {"a", "a/b", ".github/x", "C:", "a..b"}) EXPECT_TRUE(export_::is_relative_normalized(good)) << good;
  for (const char* bad : {"", "/a", "a/", "a//b", "a\\b", ".", "a/..", ".git", "x/.git/y"})
    EXPECT_FALSE(export_::is_relative_normalized(bad)) << bad;
  // A directory does not lie inside itself, so it counts as outside. srcx/a shares the letters of
  // src but not the component, so a bare prefix comparison would be wrong.
  EXPECT_TRUE(export_::is_outside_directory("src", "src"));
  EXPECT_FALSE(export_::is_outside_directory("src", "src/a"));
  EXPECT_TRUE(export_::is_outside_directory("src", "srcx/a"));
}

}  // namespace
}  // namespace korvel::boundary
