/*
 * Runs the built program's `recoverable` against a small repository world and checks its exit
 * code, stdout and stderr. The tests lay out branches with git, put the checkout back on main,
 * then go through korvel_in, whose directory argument affects the scope: inside the checkout the
 * report covers that one identity and says so. Listings are expected on stdout, notes and warnings
 * on stderr.
 */
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/session_world.hpp"

namespace korvel {
namespace {

using test_support::git;
using test_support::SessionWorld;

// KORVEL_HOME points at the world's own home, so the program works on that state and not on that
// of the user running the tests.
test_support::CmdResult korvel_in(const SessionWorld& world, const std::filesystem::path& cwd,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> argv{KORVEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = test_support::hermetic_git_env();
  env["KORVEL_HOME"] = world.home.path().string();
  return test_support::run(argv, cwd, env);
}

TEST(RecoverableCommand, ListsAnUnpushedBranchInProseAndJson) {
  SessionWorld world;
  git(world.repo.work, {"checkout", "-q", "-b", "feature"});
  world.repo.commit("f.txt", "f\n", "feat: feature");
  git(world.repo.work, {"checkout", "-q", "main"});

  auto json = korvel_in(world, world.home.path(), {"recoverable", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // rfind from position 0 can only match at the start, so this checks a prefix; the fields after
  // change_base are left open.
  EXPECT_EQ(json.out.rfind("[{\"identity\":\"example.com/acme/tool\",\"branch\":{\"branch\":\"feature\",\"base\":\"main\","
                           "\"provenance\":\"complete\",\"change_url\":null,\"change_base\":null},",
                           0),
            0u)
      << json.out;
  EXPECT_NE(json.out.find("\"recover_command\":[\"korvel\",\"publish-branch\",\"feature\",\"--repo\""), std::string::npos);
  EXPECT_NE(json.err.find("korvel: Branches whose work reached their base are not listed"), std::string::npos);

  auto prose = korvel_in(world, world.repo.work, {"recoverable"});
  ASSERT_EQ(prose.exit_code, 0) << prose.err;
  EXPECT_NE(prose.out.find("1 preserved unpublished branch(es) in example.com/acme/tool — the identity of "),
            std::string::npos)
      << prose.out;
  EXPECT_NE(prose.out.find("feature  [example.com/acme/tool]  complete\n"), std::string::npos) << prose.out;
  EXPECT_NE(prose.out.find("    Resume: korvel publish-branch feature --repo "), std::string::npos);
  EXPECT_NE(prose.out.find("Only that identity is covered"), std::string::npos);

  // No session was stored in this world, so none carries the label and the listing is empty
  // although feature is still unpublished; that is exit code 0, not a failure.
  auto all = korvel_in(world, world.home.path(), {"recoverable", "--all", "--label", "a=b"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out,
            "No preserved branches across the registered identities. Only the preserved branches of the sessions "
            "`--label a=b` names are listed; nothing else here was looked at.\n");
}

// A branch whose tip object the repository lost cannot be read: it stays out of the listing, as
// before, and a warning names it.
TEST(RecoverableCommand, ABranchWhoseTipIsMissingIsNamedInAWarning) {
  SessionWorld world;
  git(world.repo.work, {"checkout", "-q", "-b", "feature"});
  world.repo.commit("f.txt", "f\n", "feat: feature");
  git(world.repo.work, {"checkout", "-q", "main"});
  // Forty sevens form a well-shaped object id that no object here has. The ref file is written by
  // hand because git refuses to point a branch at an object it cannot find.
  const std::string lost(40, '7');
  test_support::write_file(world.repo.work / ".git" / "refs" / "heads" / "lost", lost + "\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"recoverable"}, std::vector<std::string>{"recoverable", "--all", "--json"}}) {
    // Traces 1 for the plain run and 3 for the one with --all --json.
    SCOPED_TRACE(args.size());
    auto r = korvel_in(world, world.home.path(), args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("feature"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("lost"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("korvel: warning: branch \"lost\" in " + world.repo.work.string() + " points at " + lost +
                         ", which that repository does not hold, so what it carries cannot be read and it is not "
                         "listed\n"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace korvel
