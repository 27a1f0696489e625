// `register` and `resolve` through the built program: the checks wait in force is part of the
// answer, so an invalid setting fails both, after register has written its registration.

#include <gtest/gtest.h>

#include <string>

#include "records/json.hpp"
#include "registry/store.hpp"
#include "support/fixtures.hpp"
#include "support/gh_double.hpp"

namespace korvel::registry {
namespace {

namespace fs = std::filesystem;
using test_support::run;

// Both commands must refuse in the same words, yet register's write has to survive its own
// failure, which only the last resolve can show.
TEST(RegistryBinary, InvalidChecksWaitFailsRegisterAfterTheWriteAndResolve) {
  test_support::TempDir home{"korvel-home"};
  test_support::RepoFixture repo;
  // The identity comes from this URL without its scheme and the .git suffix:
  // forge.example/acme/web.
  test_support::git(repo.work, {"remote", "set-url", "origin", "https://forge.example/acme/web.git"});
  test_support::GhDouble gh;
  auto env = gh.env();
  for (const auto& [k, v] : test_support::hermetic_git_env()) env[k] = v;
  env["KORVEL_HOME"] = home.path().string();
  // HOME points at the temporary directory too, so settings of the user running the tests cannot
  // reach the program.
  env["HOME"] = home.path().string();
  // Captures env by reference, so each later change to it applies to the next call. The arguments
  // are taken by value because the program's path is put in front of them.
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

  // Only the setting changes and register is not run again, so a successful answer must come from
  // the registration written by the failed call.
  env["KORVEL_CHECKS_TIMEOUT_SECONDS"] = "30";
  auto resolved = korvel({"resolve", "work"});
  ASSERT_EQ(resolved.exit_code, 0) << resolved.err;
  // The alias is the name of the checkout's directory. The path is compared in canonical form
  // because a temporary directory may be reached through a symbolic link.
  EXPECT_EQ(resolved.out, "{\"identity\":\"forge.example/acme/web\",\"alias\":\"work\",\"origin\":\"https://"
                          "forge.example/acme/web.git\",\"publication\":\"change-open\",\"approvals\":\"required\","
                          "\"gate\":\"<no-op>\",\"publication_checkout\":\"" +
                              fs::canonical(repo.work).string() + "\"}\n");
  EXPECT_EQ(resolved.err, "");
}

// What this build does not read of the registry, wherever it stands and whatever it holds, is
// written back by a registration as the value it was read as, in the file's own layout.
TEST(RegistryBinary, MembersThisBuildDoesNotReadAreWrittenBackAsRead) {
  // Chosen to be easy to damage: escapes and a surrogate pair, numbers such as 1e-400 that
  // underflow a double or the 41-digit integer that exceeds 64 bits, empty and deeply nested
  // containers, and irregular spacing with tabs.
  const std::string members[] = {
      R"("a \u00e9 \ud83d\ude00 \/ \" \\ \n\t\b\f\r \u0001")",
      R"([1E2, -0, 1.50, 0.1e1, 12345678901234567890123456789012345678901, 1e-400, -12, 0])",
      R"({"empty": {}, "none": [], "deep": [[[{"x": [true, false, null]}]]], "k": "v"})",
      R"({ "spaced" :[ 1 ,2 ] , "tabs":	"x" })",
  };
  for (const std::string& member : members) {
    test_support::TempDir home{"korvel-home"};
    test_support::RepoFixture repo;
    test_support::git(repo.work, {"remote", "set-url", "origin", "https://forge.example/acme/web.git"});
    const fs::path file = home.path() / "registry.json";
    // The same member stands at the top level, inside an identity and inside a checkout, since
    // each level could lose it separately.
    test_support::write_file(file, "{\"version\": 7, \"top\": " + member +
                                       ", \"identities\": {\"forge.example/acme/old\": {\"origin\": "
                                       "\"https://forge.example/acme/old.git\", \"gate\": \"<no-op>\", \"inside\": " +
                                       member + "}}, \"checkouts\": {\"old\": {\"path\": \"/w/old\", \"identity\": "
                                       "\"forge.example/acme/old\", \"inside\": " + member + "}}}");
    auto env = test_support::hermetic_git_env();
    env["KORVEL_HOME"] = home.path().string();
    auto registered = run({KORVEL_BINARY, "register", repo.work.string()}, {}, env);
    ASSERT_EQ(registered.exit_code, 0) << member << "\n" << registered.err;

    const std::string written = test_support::read_file(file);
    auto read = records::parse_json(written);
    ASSERT_TRUE(read.ok()) << member << "\n" << written;
    // Printing the parsed file again must give the same bytes, so the registry is wholly in the
    // printer's layout and ends in one newline.
    EXPECT_EQ(records::to_pretty(*read) + "\n", written) << member;
    auto value = records::parse_json(member);
    ASSERT_TRUE(value.ok()) << member;
    ASSERT_NE(read->find("top"), nullptr) << written;
    // Values are compared and not text: the spacing of the member as first written is not kept,
    // only what it says.
    EXPECT_EQ(*read->find("top"), *value) << member;
    EXPECT_EQ(*read->find("identities")->find("forge.example/acme/old")->find("inside"), *value) << member;
    EXPECT_EQ(*read->find("checkouts")->find("old")->find("inside"), *value) << member;
    // Shows that the file was really rewritten with the new checkout; a registry left untouched
    // would pass the three comparisons above.
    EXPECT_NE(read->find("checkouts")->find("work"), nullptr) << written;
  }
}

}  // namespace
}  // namespace korvel::registry
