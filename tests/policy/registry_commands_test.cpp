// `register` and `resolve` through the built program, on a real checkout whose origin is a
// hosted address, with the gh double answering for the host.

#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.hpp"
#include "support/gh_double.hpp"

namespace korvel::policy {
namespace {

namespace fs = std::filesystem;
using test_support::run;

TEST(RegistryCommands, RegisterThenResolve) {
  test_support::TempDir home{"korvel-home"};
  test_support::RepoFixture repo;
  // The hosted address is the origin itself; nothing here fetches.
  test_support::git(repo.work, {"remote", "set-url", "origin", "https://github.com/acme/web.git"});
  test_support::GhDouble gh;
  gh.set_repo_visibility("acme/web", "public");
  auto env = gh.env();
  for (const auto& [k, v] : test_support::hermetic_git_env()) env[k] = v;
  env["KORVEL_HOME"] = home.path().string();
  env["HOME"] = home.path().string();
  env["KORVEL_CHECKS_TIMEOUT_SECONDS"] = std::nullopt;
  auto korvel = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KORVEL_BINARY);
    return run(args, {}, env);
  };
  for (std::vector<std::string> args : {std::vector<std::string>{"repos"}, {"repos", "--audit-gates"}}) {
    auto empty = korvel(args);
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_EQ(empty.out, "no repositories registered\n");
  }
  auto r = korvel({"register", repo.work.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "github.com/acme/web\n  alias: work\n  publication: change-open (from the default)\n"
            "  approvals: required (from the default)\n  gate: <no-op>\n"
            "  merge-path coverage: the host's required checks\n");
  EXPECT_EQ(r.err, "");

  auto resolved = korvel({"resolve", "github.com/acme/web"});
  ASSERT_EQ(resolved.exit_code, 0) << resolved.err;
  EXPECT_EQ(resolved.out, "{\"identity\":\"github.com/acme/web\",\"alias\":\"work\",\"origin\":\"https://github.com/"
                          "acme/web.git\",\"publication\":\"change-open\",\"approvals\":\"required\",\"gate\":\"<no-op>\","
                          "\"publication_checkout\":\"" + fs::canonical(repo.work).string() + "\"}\n");

  const std::string work = fs::canonical(repo.work).string();
  auto listed = korvel({"repos"});
  EXPECT_EQ(listed.out, "github.com/acme/web\t<no-op>\n  work\t" + work + "\n");
  auto audited = korvel({"repos", "--audit-gates"});
  ASSERT_EQ(audited.exit_code, 0) << audited.err;
  EXPECT_EQ(audited.out.rfind("github.com/acme/web\t<no-op>\n  required checks: unreadable — ", 0), 0u) << audited.out;
  EXPECT_NE(audited.out.find("\n  work\t" + work + "\n    publication: change-open (from the default)\n"
                             "    approvals: required (from the default)\n"
                             "    merge-path coverage: the host's required checks\n"),
            std::string::npos)
      << audited.out;

  // Under a local-direct rule nothing on the merge path runs a gate.
  test_support::write_file(home / "rules.yml",
                           "version: 4\nrules:\n  - {match: {owner: acme}, publication: local-direct, approvals: none}\n"
                           "default: {publication: change-open, approvals: required}\n");
  auto local = korvel({"register", repo.work.string()});
  ASSERT_EQ(local.exit_code, 0) << local.err;
  EXPECT_NE(local.out.find("  publication: local-direct (from rule 1)\n"), std::string::npos) << local.out;
  EXPECT_NE(local.out.find("  merge-path coverage: nothing\n"), std::string::npos) << local.out;
  EXPECT_EQ(local.err,
            "korvel: warning: nothing on this identity's merge path runs a gate, so a publication is unproven. "
            "Install an executable pre-push hook.\n");

  auto unknown = korvel({"resolve", "nowhere"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");
}

// The rules' match and the declared visibility both see the host of the identity key, also when the origin's user information holds a second "@" or the host has no ".".
TEST(RegistryCommands, OneRepositoryMatchesByOneHostEverywhere) {
  struct Case {
    std::string origin, key, host;
  } cases[] = {
      {"https://me@corp.com:tok@forge.example/acme/tool", "corp.com/acme/tool", "corp.com"},
      {"ssh://git@forge:22/acme/tool.git", "forge/acme/tool", "forge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    test_support::TempDir home{"korvel-home"};
    test_support::RepoFixture repo;
    test_support::git(repo.work, {"remote", "set-url", "origin", c.origin});
    test_support::GhDouble gh;
    auto env = gh.env();
    for (const auto& [k, v] : test_support::hermetic_git_env()) env[k] = v;
    env["KORVEL_HOME"] = home.path().string();
    env["HOME"] = home.path().string();
    env["KORVEL_CHECKS_TIMEOUT_SECONDS"] = std::nullopt;
    auto korvel = [&](std::vector<std::string> args) {
      args.insert(args.begin(), KORVEL_BINARY);
      return run(args, {}, env);
    };
    test_support::write_file(home / "rules.yml",
                             "version: 4\nrules:\n  - {match: {host: forge.example}, publication: change-auto}\n"
                             "  - {match: {host: " + c.host + "}, approvals: none, visibility: private}\n"
                             "default: {publication: change-open, approvals: required}\n");
    auto r = korvel({"register", repo.work.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind(c.key + "\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  publication: change-open (from the default)\n  approvals: none (from rule 2)\n"),
              std::string::npos)
        << r.out;
    auto checked = korvel({"rules", "check", c.key});
    ASSERT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_NE(checked.out.find("approvals: none (from rule 2)"), std::string::npos) << checked.out;
    std::string registry = test_support::read_file(home / "registry.json");
    EXPECT_NE(registry.find("\"visibility\": \"private\""), std::string::npos) << registry;
    EXPECT_NE(registry.find("\"observation\": \"override\""), std::string::npos) << registry;
  }
}

}  // namespace
}  // namespace korvel::policy

namespace korvel::policy {
namespace {

// Required checks stand on the merge path only of a host this program can ask; a change request
// published to another host has nothing there it can stand behind.
TEST(RegistryCommands, CoverageIsTheHostsChecksOnlyWhereTheHostIsReached) {
  struct Case {
    std::string origin, coverage;
  };
  const std::vector<Case> cases = {
      {"https://github.com/acme/web.git", "the host's required checks"},
      {"https://gitlab.com/acme/web.git", "nothing"},
      {"https://forge.example/acme/web.git", "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    test_support::TempDir home{"korvel-home"};
    test_support::RepoFixture repo;
    test_support::git(repo.work, {"remote", "set-url", "origin", c.origin});
    test_support::GhDouble gh;
    gh.set_repo_visibility("acme/web", "public");
    auto env = gh.env();
    for (const auto& [k, v] : test_support::hermetic_git_env()) env[k] = v;
    env["KORVEL_HOME"] = home.path().string();
    env["HOME"] = home.path().string();
    test_support::write_file(home / "rules.yml",
                             "version: 4\nrules:\n  - {match: {owner: acme}, visibility: private}\n"
                             "default: {publication: change-open, approvals: none}\n");
    auto r = run({KORVEL_BINARY, "register", repo.work.string()}, {}, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("  merge-path coverage: " + c.coverage + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("nothing on this identity's merge path runs a gate") != std::string::npos,
              c.coverage == "nothing")
        << r.err;
  }
}

}  // namespace
}  // namespace korvel::policy
