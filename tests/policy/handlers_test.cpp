// `rules check` and `rules apply` through the built program.

#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.hpp"

namespace korvel::policy {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run;
using test_support::write_file;

// Each test gets its own home and work directories and runs the real binary against them, so rules
// and registry files from one test cannot affect another.
class RulesCommands : public ::testing::Test {
 protected:
  // Builds the command line from the program path and the arguments, then fills in the
  // environment. `emplace` leaves an existing key alone, so a timeout passed by a test, such as
  // 1800, survives, and the nullopt entry applies only when the test gave none.
  test_support::CmdResult korvel(const std::vector<std::string>& args,
                                 std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> argv{KORVEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace("KORVEL_HOME", home.path().string());
    env.emplace("HOME", home.path().string());
    env.emplace("KORVEL_CHECKS_TIMEOUT_SECONDS", std::nullopt);
    return run(argv, {}, env);
  }
  // A registered checkout of github.com/acme/web.
  void register_web() {
    // The checkout is just an empty directory: its identity comes from the registry entry written
    // next, and no repository is created in it.
    fs::create_directories(checkout);
    write_file(home / "registry.json",
               "{\n  \"version\": 7,\n  \"identities\": {\n    \"github.com/acme/web\": {\n      \"origin\": "
               "\"https://github.com/acme/web.git\",\n      \"gate\": \"<no-op>\"\n    }\n  },\n  \"checkouts\": {\n"
               "    \"web\": {\n      \"path\": \"" + checkout.string() + "\",\n      \"identity\": "
               "\"github.com/acme/web\"\n    }\n  }\n}\n");
  }
  test_support::TempDir home{"korvel-home"};
  test_support::TempDir work{"korvel-work"};
  // Initialised from `work`, so it must stay declared after it; members are initialised in
  // declaration order.
  fs::path checkout = work / "web";
};

// Compares the whole report, so every setting and the source it names are fixed, including order
// and line breaks.
TEST_F(RulesCommands, CheckUnderTheBuiltInPolicy) {
  register_web();
  auto r = korvel({"rules", "check", "web"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "repo: web\nidentity: github.com/acme/web\ncheckout: " + checkout.string() +
                "\nrules: the built-in default policy\nmatched: no rule; the default applies\n"
                "publication: change-open (from the default)\napprovals: required (from the default)\n"
                "drafts: on (from the shipped default)\n"
                "green draft: keep for review (from publication change-open and approvals required)\n"
                "early-lift warning: on (from the shipped default)\n"
                "base merge: on-conflict (from publication change-open)\n"
                "checks wait: 3600 s (from the shipped default)\ntrailer_prefix: Korvel- (from the default)\n");
  EXPECT_EQ(r.err, "");

  // The environment variable replaces the shipped 3600 s, and the report names the variable as the
  // source.
  auto wait = korvel({"rules", "check", "web"}, {{"KORVEL_CHECKS_TIMEOUT_SECONDS", "1800"}});
  EXPECT_NE(wait.out.find("checks wait: 1800 s (from KORVEL_CHECKS_TIMEOUT_SECONDS)\n"), std::string::npos);
  // A word, a zero and a number that is too large all stop the command with exit code 2 and
  // nothing on standard output, so no partial report is printed.
  for (std::string bad : {"soon", "0", "2000000000"}) {
    auto refused = korvel({"rules", "check", "web"}, {{"KORVEL_CHECKS_TIMEOUT_SECONDS", bad}});
    EXPECT_EQ(refused.exit_code, 2) << bad;
    EXPECT_EQ(refused.out, "");
  }
  auto unknown = korvel({"rules", "check", "nowhere"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");
}

// The steps build on each other: the dry run supplies the expected text, the install must write
// exactly that, and the check then reads the installed file.
TEST_F(RulesCommands, ApplyDryRunThenInstallThenCheck) {
  register_web();
  write_file(work / "base.yml",
             "version: 4\ntrailer_prefix: Acme-\nrules:\n  - match: {host: github.com}\n    publication: change-open\n"
             "    approvals: none\ndefault: {publication: change-open, approvals: required}\n");
  write_file(work / "o1.yml", "version: 4\nrules:\n  - {match: {owner: acme, name: '*-docs'}}\n");
  write_file(work / "o2.yml",
             "version: 4\nrules:\n  - match: {host: github.com}\n    drafts: {disabled: true}\n    checks: {wait_seconds: 90.5}\n");
  const std::vector<std::string> args = {"rules", "apply", "--base", (work / "base.yml").string(), "--overlay",
                                         (work / "o1.yml").string(), "--overlay", (work / "o2.yml").string()};
  // Works on a copy so that the real install below runs with the same inputs, minus the flag.
  auto dry_args = args;
  dry_args.push_back("--dry-run");
  auto dry = korvel(dry_args);
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  // `rfind` with position 0 can only match at the start, so this is a prefix test. The composed
  // rules go to standard output and the note about the dry run to standard error, which keeps the
  // output usable as a file.
  EXPECT_EQ(dry.out.rfind("# Installed by `korvel rules apply`.", 0), 0u);
  EXPECT_EQ(dry.err, "korvel: dry run: nothing was installed at " + (home / "rules.yml").string() + "\n");
  EXPECT_FALSE(fs::exists(home / "rules.yml"));

  auto installed = korvel(args);
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  // The three files are the base and the two overlays.
  EXPECT_EQ(installed.out, "installed: the rules composed from 3 file(s) are at " + (home / "rules.yml").string() + "\n");
  EXPECT_EQ(read_file(home / "rules.yml"), dry.out);

  // Looks the repository up by its identity, where the other checks use the registered name `web`.
  auto check = korvel({"rules", "check", "github.com/acme/web"});
  ASSERT_EQ(check.exit_code, 0) << check.err;
  // Rule 1 is the one asking for a name like `*-docs`, which `web` does not fit, so matching moves
  // on to rule 2. That rule carries the disabled drafts and the 90.5 second wait from the second
  // overlay.
  EXPECT_NE(check.out.find("matched: rule 2 {host: github.com}\n"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("green draft: not applicable (the lifecycle is off, so change requests open ready)\n"),
            std::string::npos);
  EXPECT_NE(check.out.find("checks wait: 90.5 s (from rule 2)\n"), std::string::npos);
  EXPECT_NE(check.out.find("trailer_prefix: Acme- (from the rules file)\n"), std::string::npos);

  // Reapplying the installed file reprints it byte for byte.
  auto again = korvel({"rules", "apply", "--base", (home / "rules.yml").string(), "--dry-run"});
  EXPECT_EQ(again.out, dry.out);

  // Overwrites the installed file with a bad word to show that `check` refuses the file and names
  // its path, line and column, instead of falling back to the built-in policy.
  write_file(home / "rules.yml", "version: 4\nrules: []\ndefault:\n  publication: soon\n  approvals: none\n");
  auto malformed = korvel({"rules", "check", "web"});
  EXPECT_EQ(malformed.exit_code, 2);
  EXPECT_EQ(malformed.err, "korvel: invalid input: the rules file at " + (home / "rules.yml").string() +
                               " is malformed: unknown variant `soon`, expected one of local-direct, change-open, "
                               "change-auto, change-direct at line 4, column 16\n");
}

}  // namespace
}  // namespace korvel::policy
