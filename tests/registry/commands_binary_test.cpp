// `register` and `resolve` through the built program: the checks wait in force is part of the
// answer, so an invalid setting fails both, after register has written its registration.

#include <gtest/gtest.h>

#include <string>

#include "registry/store.hpp"
#include "support/fixtures.hpp"
#include "support/gh_double.hpp"

namespace korvel::registry {
namespace {

namespace fs = std::filesystem;
using test_support::run;

TEST(RegistryBinary, InvalidChecksWaitFailsRegisterAfterTheWriteAndResolve) {
  test_support::TempDir home{"korvel-home"};
  test_support::RepoFixture repo;
  test_support::git(repo.work, {"remote", "set-url", "origin", "https://forge.example/acme/web.git"});
  test_support::GhDouble gh;
  auto env = gh.env();
  for (const auto& [k, v] : test_support::hermetic_git_env()) env[k] = v;
  env["KORVEL_HOME"] = home.path().string();
  env["HOME"] = home.path().string();
  auto korvel = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KORVEL_BINARY);
    return run(args, {}, env);
  };
  const std::string refusal =
      "korvel: invalid input: KORVEL_CHECKS_TIMEOUT_SECONDS must be a number of seconds, not \"soon\"\n";

  env["KORVEL_CHECKS_TIMEOUT_SECONDS"] = "soon";
  auto registered = korvel({"register", repo.work.string()});
  EXPECT_EQ(registered.exit_code, 2);
  EXPECT_EQ(registered.out, "");
  EXPECT_EQ(registered.err, refusal);
  // The registration stands: with a valid setting resolve answers it.
  auto resolved_bad = korvel({"resolve", "work"});
  EXPECT_EQ(resolved_bad.exit_code, 2);
  EXPECT_EQ(resolved_bad.out, "");
  EXPECT_EQ(resolved_bad.err, refusal);

  env["KORVEL_CHECKS_TIMEOUT_SECONDS"] = "30";
  auto resolved = korvel({"resolve", "work"});
  ASSERT_EQ(resolved.exit_code, 0) << resolved.err;
  EXPECT_EQ(resolved.out, "{\"identity\":\"forge.example/acme/web\",\"alias\":\"work\",\"origin\":\"https://"
                          "forge.example/acme/web.git\",\"publication\":\"change-open\",\"approvals\":\"required\","
                          "\"gate\":\"<no-op>\",\"publication_checkout\":\"" +
                              fs::canonical(repo.work).string() + "\"}\n");
  EXPECT_EQ(resolved.err, "");
}

}  // namespace
}  // namespace korvel::registry
