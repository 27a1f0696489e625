#include <gtest/gtest.h>

#include "world.hpp"

namespace korvel::boundary {
namespace {

using registry::Visibility;

class Import : public testing::World {
 protected:
  void SetUp() override {
    World::SetUp();
    site = repo("site");
    registered("github.com/other/site", Visibility::Public, site);
    test_support::git(work.path(), {"clone", "-q", site.string(), "clone"});
    clone = std::filesystem::canonical(work.path() / "clone");
    test_support::git(clone, {"checkout", "-q", "-b", "feature"});
    tip = commit(clone, {{"f.txt", "work\n"}}, "the work");
  }
  test_support::CmdResult korvel(std::vector<std::string> args, const std::filesystem::path& cwd = {}) {
    args.insert(args.begin(), KORVEL_BINARY);
    return test_support::run(args, cwd);
  }
  std::string scratch_refs() { return test_support::git(site, {"for-each-ref", "refs/korvel/"}); }
  std::filesystem::path site, clone;
  std::string tip;
};

TEST_F(Import, FromAPathImportsThenAlreadyHas) {
  auto r = korvel({"import", "feature", "--repo", site.string(), "--from", clone.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "imported feature in " + site.string() + " from " + clone.string() + ", at " + tip + "\n");
  EXPECT_EQ(test_support::git(site, {"rev-parse", "refs/heads/feature"}).substr(0, 40), tip);
  r = korvel({"import", "feature", "--repo", site.string(), "--from", clone.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("already had feature in ", 0), 0u) << r.out;
  commit(clone, {{"g.txt", "more\n"}}, "more work");
  r = korvel({"import", "feature", "--repo", site.string(), "--from", clone.string()});
  EXPECT_EQ(r.out.rfind("fast-forwarded feature in ", 0), 0u) << r.out << r.err;
  EXPECT_EQ(scratch_refs(), "");
  EXPECT_EQ(test_support::git(site, {"status", "--porcelain"}), "");
}

TEST_F(Import, ANonFastForwardListsWhatWouldBeLost) {
  test_support::git(site, {"branch", "feature"});
  test_support::git(site, {"checkout", "-q", "feature"});
  std::string mine = commit(site, {{"mine.txt", "x\n"}}, "local only\r\nbody");
  test_support::git(site, {"checkout", "-q", "main"});
  auto r = korvel({"import", "feature", "--repo", site.string(), "--from", clone.string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("importing over it is not a fast-forward: 1 commit(s) it holds are on no branch this import "
                       "brings. They would be lost: " + mine.substr(0, 12) + " local only. Import under another name "
                       "with `korvel import feature --repo " + site.string() + " --from " + clone.string() +
                       " --as preserved/feature`"),
            std::string::npos) << r.err;
  EXPECT_EQ(test_support::git(site, {"rev-parse", "feature"}).substr(0, 40), mine);
  EXPECT_EQ(scratch_refs(), "");
}

TEST_F(Import, ABranchCheckedOutInAnyWorktreeIsNotMoved) {
  auto r = korvel({"import", "feature", "--repo", site.string(), "--from", clone.string(), "--as", "main"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find(site.string() + " has main checked out, and import only ever writes refs"), std::string::npos)
      << r.err;
  std::filesystem::path linked = work.path() / "linked";
  test_support::git(site, {"worktree", "add", "-q", "-b", "busy", linked.string()});
  std::string before = test_support::git(site, {"rev-parse", "busy"});
  r = korvel({"import", "feature", "--repo", site.string(), "--from", clone.string(), "--as", "busy"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find(" has busy checked out, and import only ever writes refs"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--as preserved/busy`"), std::string::npos) << r.err;
  EXPECT_EQ(test_support::git(site, {"rev-parse", "busy"}), before);
}

TEST_F(Import, ABranchAStoppedRebaseOrABisectHoldsIsNotMoved) {
  // The target's feature is an ancestor of the source's, so only the hold stands in the way.
  commit(clone, {{"g.txt", "two\n"}}, "two");
  commit(clone, {{"h.txt", "three\n"}}, "three");
  test_support::git(site, {"fetch", "-q", clone.string(), "feature:feature"});
  commit(clone, {{"i.txt", "four\n"}}, "four");
  commit(site, {{"f.txt", "conflicting\n"}}, "on main");
  const std::string held = test_support::git(site, {"rev-parse", "feature"});
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> start, finish;
  } cases[] = {
      {"a rebase stopped on a conflict", {{"rebase", "-q", "main"}}, {{"rebase", "--abort"}}},
      {"an apply rebase stopped on a conflict", {{"rebase", "-q", "--apply", "main"}}, {{"rebase", "--abort"}}},
      {"a bisect", {{"bisect", "start"}, {"bisect", "bad"}, {"bisect", "good", "main~1"}}, {{"bisect", "reset"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path linked = work.path() / ("linked-" + std::to_string(n++));
    test_support::git(site, {"worktree", "add", "-q", linked.string(), "feature"});
    for (const auto& step : c.start) test_support::git_result(linked, step);
    ASSERT_EQ(test_support::git(linked, {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD\n") << "detached meanwhile";
    auto r = korvel({"import", "feature", "--repo", site.string(), "--from", clone.string()});
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_NE(r.err.find(" has feature checked out, and import only ever writes refs"), std::string::npos) << r.err;
    EXPECT_EQ(test_support::git(site, {"rev-parse", "feature"}), held);
    EXPECT_EQ(scratch_refs(), "");
    for (const auto& step : c.finish) test_support::git(linked, step);
    test_support::git(site, {"worktree", "remove", "--force", linked.string()});
  }
}

TEST_F(Import, RemotesAndWhatNamesNothing) {
  auto r = korvel({"import", "feature", "--repo", site.string(), "--from", "up"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--from up is neither a git repository on this host nor a remote of " + site.string() +
                       ": its remotes are none."),
            std::string::npos) << r.err;
  test_support::git(site, {"remote", "add", "up", clone.string()});
  test_support::git(clone, {"branch", "other/x"});
  struct Case {
    std::string from, branch, out_start;
    int exit;
  } cases[] = {
      {"up", "feature", "imported feature in " + site.string() + " from up/feature, at " + tip, 0},
      {"up/other/x", "renamed", "imported renamed in " + site.string() + " from up/other/x, at " + tip, 0},
      {"up/", "feature", "", 2},
      {"up/none", "gone", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    r = korvel({"import", c.branch, "--repo", site.string(), "--from", c.from});
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
  }
  r = korvel({"import", "feature", "--repo", site.string(), "--from", "up/"});
  EXPECT_NE(r.err.find("--from up/ names remote up and"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; spell it `up/<branch>`"), std::string::npos) << r.err;
  r = korvel({"import", "gone", "--repo", site.string(), "--from", "up/none"});
  EXPECT_NE(r.err.find("up/none has no branch none to import"), std::string::npos) << r.err;
  r = korvel({"import", "x", "--repo", site.string(), "--from", "elsewhere"});
  EXPECT_NE(r.err.find("its remotes are up."), std::string::npos) << r.err;
  EXPECT_EQ(scratch_refs(), "");
}

TEST_F(Import, NamesAndSourcesGitWouldReadOtherwiseAreRefused) {
  auto r = korvel({"import", "bad..name", "--repo", site.string(), "--from", clone.string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("is a name git would not accept; `korvel recoverable` lists"), std::string::npos) << r.err;
  r = korvel({"import", "feature", "--repo", site.string(), "--from", clone.string(), "--as", "a b"});
  EXPECT_NE(r.err.find("--as \"a b\" is a name git would not accept: it is not a valid branch name"),
            std::string::npos) << r.err;
  // a work tree whose relative path reads as an option never reaches git fetch
  test_support::git(work.path(), {"clone", "-q", "--", clone.string(), "-src"});
  r = korvel({"import", "feature", "--repo", site.string(), "--from=-src"}, work.path());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("begins with \"-\""), std::string::npos) << r.err;
  EXPECT_FALSE(test_support::git_result(site, {"rev-parse", "--verify", "-q", "refs/heads/feature"}).exit_code == 0);
}

TEST_F(Import, NamesGitReadsAsRevisionsAreNoBranchToImportUnder) {
  for (const std::string name : {"HEAD", "@", "refs/heads/x", "FETCH_HEAD"}) {
    SCOPED_TRACE(name);
    auto r = korvel({"import", "feature", "--repo", site.string(), "--from", clone.string(), "--as", name});
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_NE(r.err.find("--as \"" + name + "\" is a name git reads as a revision before any branch of that name: "
                         "it is not a valid branch name"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(test_support::git(site, {"for-each-ref", "refs/heads/"}).find("refs/heads/" + name + "\t"), std::string::npos);
    EXPECT_EQ(test_support::git(site, {"for-each-ref", "--format=%(refname)", "refs/heads/"}), "refs/heads/main\n");
  }
}

}  // namespace
}  // namespace korvel::boundary
