// What `rules apply` installs reads back: the installed file, default `base_merge` and `checks`
// included, applies again as a base and composes the same text. Only an overlay refuses those
// two keys, since an overlay may not change the default's base merge or checks.

#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.hpp"

namespace korvel::policy {
namespace {

using test_support::read_file;
using test_support::run;
using test_support::write_file;

TEST(RulesRoundTrip, InstalledFileAppliesAgainAsBase) {
  test_support::TempDir home{"korvel-home"};
  std::map<std::string, std::optional<std::string>> env{{"KORVEL_HOME", home.path().string()},
                                                        {"HOME", home.path().string()}};
  auto korvel = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KORVEL_BINARY);
    return run(args, home.path(), env);
  };
  write_file(home / "base.yml",
             "version: 4\nrules:\n  - match: {owner: acme}\n    publication: change-auto\n    approvals: none\n"
             "    base_merge: always\n    checks: {wait_seconds: 60}\n"
             "default:\n  publication: change-open\n  approvals: required\n  base_merge: on-conflict\n"
             "  checks:\n    wait_seconds: 120\n  drafts: {disabled: true}\n");
  auto first = korvel({"rules", "apply", "--base", "base.yml"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string installed = read_file(home / "rules.yml");
  EXPECT_NE(installed.find("default:\n  publication: change-open\n  approvals: required\n  drafts:\n    disabled: "
                           "true\n  base_merge: on-conflict\n  checks:\n    wait_seconds: 120.0\n"),
            std::string::npos)
      << installed;

  write_file(home / "copy.yml", installed);
  auto again = korvel({"rules", "apply", "--base", "copy.yml"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(read_file(home / "rules.yml"), installed);

  write_file(home / "plain.yml", "version: 4\nrules: []\ndefault: {publication: change-open, approvals: required}\n");
  auto as_overlay = korvel({"rules", "apply", "--dry-run", "--base", "plain.yml", "--overlay", "copy.yml"});
  EXPECT_EQ(as_overlay.exit_code, 2);
  EXPECT_EQ(as_overlay.err,
            "korvel: invalid input: the rules file at copy.yml is malformed: unknown field `base_merge`, expected one "
            "of publication, approvals, drafts at line 16, column 3\n");
  EXPECT_EQ(read_file(home / "rules.yml"), installed);
}

}  // namespace
}  // namespace korvel::policy
