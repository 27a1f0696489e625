/*
 * Resolves workspace settings from YAML text, environment variables and per-call overrides, and
 * checks each value together with the text saying where it came from. The fixture points
 * KORVEL_HOME at a temporary directory; a test writes workspaces.yml there and loads it again
 * through `settings` or `refusal`. A value can come from an option, the environment, a matching
 * rule, the default section or the shipped default. Refusals are compared by message, since that
 * is what the user has to act on.
 */
#include "workspaces/workspace_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/fixtures.hpp"

namespace korvel::workspaces {
namespace {

namespace fs = std::filesystem;

// The shared ending of a span refusal, which follows the specific reason and a semicolon.
const std::string kGrammar =
    "a span is one or more digits followed by exactly one unit letter \u2014 s, m, h or d \u2014 naming a "
    "positive duration, such as 7d, 36h, 90m or 600s";

class Settings : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so pool or overflow values inherited from the
  // shell would override the file under test. They are cleared before each test, and again
  // afterwards because tests set them too.
  void SetUp() override {
    ::setenv("KORVEL_HOME", home.path().c_str(), 1);
    ::unsetenv("KORVEL_POOL");
    ::unsetenv("KORVEL_OVERFLOW");
  }
  void TearDown() override {
    ::unsetenv("KORVEL_HOME");
    ::unsetenv("KORVEL_POOL");
    ::unsetenv("KORVEL_OVERFLOW");
  }
  std::string path() const { return (home.path() / "workspaces.yml").string(); }
  void write(const std::string& text) { test_support::write_file(home.path() / "workspaces.yml", text); }
  // Leaves the origin empty, so rules can match only on what the identity key itself says. The
  // file is read anew on each call, so a test may rewrite it in between.
  Result<WorkspaceSettings> settings(const std::string& key = "github.com/tools/app",
                                     WorkspaceOverrides o = {}) {
    registry::ResolvedRepository r;
    r.identity = key;
    r.checkout = "/w/app";
    return load_settings(r, o);
  }
  // Replaces the settings file and returns the error message. The word for acceptance equals no
  // expected message, so a document that is wrongly accepted shows up as a plain mismatch.
  std::string refusal(const std::string& text) {
    write(text);
    auto r = settings();
    return r.ok() ? "<accepted>" : r.error().message();
  }
  test_support::TempDir home;
};

// The rule sets only `pool`; overflow, delete and maintain are left for the default section to
// supply.
const char* kWorked = R"(version: 1
default:
  pool: 2
  overflow: unlimited
  delete:
    - build/cache
  maintain:
    command: [make, prefetch]
    timeout: 45m
rules:
  - match:
      owner: tools
    pool: 4
)";

TEST_F(Settings, ShippedDefaultWithoutAFile) {
  auto s = settings();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->pool, 0u);
  EXPECT_EQ(s->pool_source, "the shipped default");
  EXPECT_TRUE(std::holds_alternative<Unlimited>(s->overflow));
  EXPECT_EQ(s->overflow_source, "the shipped default");
  EXPECT_TRUE(s->delete_entries.empty());
  EXPECT_FALSE(s->maintain);
  EXPECT_EQ(s->maintain_source, "the shipped default");
  EXPECT_FALSE(s->wants_pool);
  // A directory standing at the file's path counts as no file at all, so the shipped default still
  // applies and no error is raised.
  fs::create_directories(home.path() / "workspaces.yml");
  EXPECT_EQ(settings()->pool_source, "the shipped default");
}

TEST_F(Settings, WorkedDocument) {
  write(kWorked);
  auto s = settings();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->pool, 4u);
  // Rules are numbered from 1 in messages. Each field has its own source: the pool comes from the
  // rule while overflow, read from the same document, comes from `default:`.
  EXPECT_EQ(s->pool_source, "rule 1 of " + path());
  EXPECT_EQ(s->overflow_source, "default: of " + path());
  EXPECT_EQ(s->delete_entries, std::vector<std::string>{"build/cache"});
  ASSERT_TRUE(s->maintain);
  EXPECT_EQ(s->maintain->command.program, "make");
  EXPECT_EQ(s->maintain->command.arguments, std::vector<std::string>{"prefetch"});
  EXPECT_EQ(fmt_span(s->maintain->timeout), "45m");
  EXPECT_EQ(s->maintain_source, "default: of " + path());
  EXPECT_EQ(s->configured_pool, 4u);
  EXPECT_TRUE(s->wants_pool);
  auto other = settings("github.com/else/app");
  EXPECT_EQ(other->pool, 2u);
  EXPECT_EQ(other->pool_source, "default: of " + path());
  // A local path as the key gives the rule no owner `tools` to match, so the pool is the default 2
  // and not 4.
  auto path_key = settings("/srv/app");
  EXPECT_EQ(path_key->pool, 2u);
}

// Rule 1 does not match and rule 2 does, so the search ends there. Rule 3 would match anything,
// yet its pool of 7 is not used: the pool that rule 2 leaves out comes from the default section,
// giving 1.
TEST_F(Settings, FirstMatchingRuleDecides) {
  write(R"(version: 1
default: {pool: 1, overflow: 2}
rules:
  - match: {owner: nobody}
    pool: 9
  - match: {host: "github.*"}
    overflow: 5
    delete: []
  - match: {}
    pool: 7
)");
  test_support::write_file(home.path() / "x", "");
  auto s = settings();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->pool, 1u);
  EXPECT_EQ(s->pool_source, "default: of " + path());
  EXPECT_TRUE(is_count(s->overflow, 5));
  EXPECT_EQ(s->overflow_source, "rule 2 of " + path());
  EXPECT_TRUE(s->delete_entries.empty());
}

TEST_F(Settings, RulesMatchTheIdentityKeysParts) {
  write(R"(version: 1
default: {pool: 1}
rules:
  - match: {host: forge.example}
    pool: 2
  - match: {host: corp.com, owner: acme}
    pool: 3
  - match: {host: forge, name: tool}
    pool: 4
)");
  // In the first case identity and origin name different hosts, and the identity wins: corp.com
  // gives 3, not the 2 of forge.example. The other two share an identity whose host has no dot.
  // With an origin that names `forge` as host, rule 3 gives 4; without one, no rule matches and
  // the default 1 remains, although a dotted host such as github.com matches without an origin.
  struct Case {
    std::string identity, origin;
    std::uint32_t pool;
  } cases[] = {
      {"corp.com/acme/tool", "https://***@forge.example/acme/tool", 3},
      {"forge/acme/tool", "ssh://git@forge:22/acme/tool.git", 4},
      {"forge/acme/tool", "", 1},
  };
  for (const auto& c : cases) {
    registry::ResolvedRepository r;
    r.identity = c.identity;
    r.origin = c.origin;
    r.checkout = "/w/app";
    auto s = load_settings(r, {});
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->pool, c.pool) << c.identity << " from " << c.origin;
  }
}

// Covers documents refused for their syntax or the shape of their fields. 4294967296 is one more
// than a 32-bit unsigned value can hold. Field names are case sensitive, so `Command` leaves
// `command` missing. A `command` with no value is reported as an empty list, not as missing. When
// timeout and command are both bad, as with `0m` and an empty list, the timeout is the one
// reported.
TEST_F(Settings, DocumentRefusals) {
  const std::string p = path();
  const std::string bad = "the workspaces file at " + p + " is malformed: ";
  struct Case {
    std::string text, message;
  } cases[] = {
      {"~\n", bad + "missing field `version`"},
      {"---\n", bad + "missing field `version`"},
      {"", bad + "the file holds no YAML document"},
      {"# only\n# comments\n", bad + "the file holds no YAML document"},
      {"version: 1\n---\nversion: 1\n", bad},
      {"default: {}\nrules: []\n", bad + "missing field `version`"},
      {"version: 0\n", "the workspaces file at " + p + " declares version 0; this build reads version 1 and newer"},
      {"version: 4294967296\n", bad},
      {"version: 1.5\n", bad},
      {"version: 1\nversion: 2\n", bad + "duplicate field `version`"},
      {"version: 1\ndefault:\n  pool: 1\n  pool: 2\n", bad + "duplicate field `pool`"},
      {"version: 1\ndefault: [1]\n", bad},
      {"version: 1\ndefault:\n  pool:\n", bad},
      {"version: 1\ndefault:\n  overflow:\n", bad + "data did not match any variant of untagged enum RawBound"},
      {"version: 1\ndefault:\n  overflow: -1\n", bad + "data did not match any variant of untagged enum RawBound"},
      {"version: 1\ndefault:\n  overflow: 1.5\n", bad + "data did not match any variant of untagged enum RawBound"},
      {"version: 1\ndefault:\n  overflow: true\n", bad + "data did not match any variant of untagged enum RawBound"},
      {"version: 1\ndefault:\n  overflow: 4294967296\n", bad + "4294967296 is too large a bound"},
      {"version: 1\ndefault:\n  overflow: Unlimited\n",
       bad + "\"Unlimited\" is not a bound: write `unlimited` or a non-negative integer"},
      {"version: 1\ndefault:\n  overflow: \"1.5\"\n",
       bad + "\"1.5\" is not a bound: write `unlimited` or a non-negative integer"},
      {"version: 1\nrules:\n  - pool: 1\n", bad + "missing field `match`"},
      {"version: 1\nrules:\n  -\n", bad + "missing field `match`"},
      {"version: 1\nrules:\n  - match: {}\n    pool: 1\n    pool: 2\n", bad + "duplicate field `pool`"},
      {"version: 1\nrules:\n  - match: {host: a, host: b}\n", bad + "duplicate field `host`"},
      {"version: 1\nrules:\n  - match: [a]\n", bad},
      {"version: 1\nrules:\n  - match: {}\n    maintain: {}\n", bad + "missing field `command`"},
      {"version: 1\ndefault:\n  maintain:\n    timeout: 5m\n", bad + "missing field `command`"},
      {"version: 1\ndefault:\n  maintain:\n    timeout: 0m\n    command: []\n",
       bad + "\"0m\" is not a span: a span of zero names no duration; " + kGrammar},
      {"version: 1\ndefault:\n  maintain:\n    command:\n", bad +
           "maintain.command is an empty list: name the program to run and its arguments"},
      {"version: 1\ndefault:\n  maintain:\n    command: ['', x]\n",
       bad + "maintain.command names an empty program: its first element is the program to run"},
      {"version: 1\ndefault:\n  maintain:\n    Command: [x]\n", bad + "missing field `command`"},
      {"version: 1\ndefault:\n  maintain:\n    command: [x]\n    timeout: 1.5h\n",
       bad + "\"1.5h\" is not a span: a span is a whole number; " + kGrammar},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = refusal(c.text);
    // Only the beginning is compared, so rows that expect just the common opening accept whatever
    // detail the parser adds after it.
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << got;
  }
}

TEST_F(Settings, WholeFileChecks) {
  const std::string p = path();
  // `entry` must be passed quoted and escaped as the message prints it: a backslash in the file
  // appears doubled, so \tmp is expected as "\\tmp".
  auto names = [&](const std::string& entry, const std::string& section, const std::string& why) {
    return "the workspaces file at " + p + " names " + entry + " under delete in " + section + ", which " + why +
           "; a delete entry is a relative path inside the worktree";
  };
  // These documents parse well but break a rule on their content. `.git` is caught at any depth
  // and in any letter case, as in lib/.Git/x, and drive-letter paths are judged on every platform.
  // The pool and overflow check runs on the merged values: in the last row the default is fine
  // with pool 3, but rule 1 sets pool 0 and inherits overflow 0.
  struct Case {
    std::string text, message;
  } cases[] = {
      {"version: 1\ndefault:\n  delete: ['../x']\n", names("\"../x\"", "default", "climbs out of the worktree")},
      {"version: 1\ndefault:\n  delete: ['a/../../x']\n", names("\"a/../../x\"", "default", "climbs out of the worktree")},
      {"version: 1\ndefault:\n  delete: ['C:name']\n", names("\"C:name\"", "default", "climbs out of the worktree")},
      {"version: 1\ndefault:\n  delete: ['./']\n", names("\"./\"", "default", "names the worktree itself")},
      {"version: 1\ndefault:\n  delete: ['.git']\n", names("\".git\"", "default", "names a repository's .git")},
      {"version: 1\ndefault:\n  delete: ['build', 'lib/.Git/x']\n",
       names("\"lib/.Git/x\"", "default", "names a repository's .git")},
      {"version: 1\ndefault:\n  delete: ['/etc']\n", names("\"/etc\"", "default", "is an absolute path")},
      {"version: 1\ndefault:\n  delete: ['\\tmp']\n", names("\"\\\\tmp\"", "default", "is an absolute path")},
      {"version: 1\ndefault:\n  delete: ['C:\\x']\n", names("\"C:\\\\x\"", "default", "is an absolute path")},
      {"version: 1\nrules:\n  - match: {}\n  - match: {}\n    delete: ['']\n", names("\"\"", "rule 2", "is empty")},
      {"version: 1\ndefault:\n  pool: 0\n  overflow: 0\n",
       "the workspaces file at " + p +
           " has default combining pool: 0 with overflow: 0, which admits no session at all: raise one of them"},
      {"version: 1\ndefault:\n  pool: 3\n  overflow: 0\nrules:\n  - match: {owner: x}\n    pool: 0\n",
       "the workspaces file at " + p +
           " has rule 1 combining pool: 0 with overflow: 0, which admits no session at all: raise one of them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal(c.text), c.message);
  }
  // A leading `./` is accepted as long as something follows it; `./` alone was refused above as
  // the worktree itself.
  write("version: 1\ndefault:\n  delete: ['./build', 'build/cache']\n");
  EXPECT_TRUE(settings().ok());
  // One bad section refuses every repository, whatever overrides the pool.
  write("version: 1\ndefault:\n  pool: 0\n  overflow: 0\n");
  ::setenv("KORVEL_POOL", "3", 1);
  // Both the environment and the option ask for a nonzero pool here, yet the default section is
  // still checked as written and refused.
  EXPECT_FALSE(settings("a.b/c/d", {.pool = 4, .overflow = std::nullopt}).ok());
}

TEST_F(Settings, EnvironmentAndOptions) {
  ::setenv("KORVEL_POOL", " 3 ", 1);
  // The value was set with spaces around it, and they are trimmed before the number is read.
  auto s = settings();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->pool, 3u);
  EXPECT_EQ(s->pool_source, "KORVEL_POOL in the environment");
  // A variable that is set but empty is refused, not taken as unset. A plus sign is refused too,
  // as is 4294967296, the first value too large for 32 bits.
  for (std::string bad : {"", "+3", "4294967296", "three"}) {
    ::setenv("KORVEL_POOL", bad.c_str(), 1);
    EXPECT_EQ(settings().error().message(), "KORVEL_POOL must be a non-negative integer, not \"" + bad + "\"");
    // Refused even when the option would override it.
    EXPECT_FALSE(settings("github.com/tools/app", {.pool = 1, .overflow = std::nullopt}).ok());
  }
  ::unsetenv("KORVEL_POOL");
  ::setenv("KORVEL_OVERFLOW", "unlimited", 1);
  EXPECT_EQ(settings()->overflow_source, "KORVEL_OVERFLOW in the environment");
  ::setenv("KORVEL_OVERFLOW", " lots", 1);
  // The message quotes the value after trimming, so the leading space is gone.
  EXPECT_EQ(settings().error().message(),
            "KORVEL_OVERFLOW is not a bound: \"lots\" is not a bound: write `unlimited` or a non-negative integer");
  ::unsetenv("KORVEL_OVERFLOW");
  // The file is not at fault here, so the refusal names the repository and where each zero came
  // from. Zero for both would leave no place for a session, neither in the pool nor beyond it.
  auto zero = settings("github.com/tools/app", {.pool = 0, .overflow = Bound{0u}});
  EXPECT_EQ(zero.error().message(),
            "no session of github.com/tools/app can be admitted: pool is 0 (from --pool on this open) and overflow is "
            "0 (from --overflow on this open), which together admit nothing; raise one of them");
  auto opt = settings("github.com/tools/app", {.pool = 4, .overflow = std::nullopt});
  EXPECT_EQ(opt->pool, 4u);
  EXPECT_EQ(opt->pool_source, "--pool on this open");
  // The configured pool leaves the option out: nothing but the shipped default sets it here, so it
  // stays 0 while the effective pool is 4.
  EXPECT_EQ(opt->configured_pool, 0u);
  EXPECT_TRUE(opt->wants_pool);
  // A pool of 0 is valid as long as overflow admits sessions.
  EXPECT_TRUE(settings("github.com/tools/app", {.pool = 0, .overflow = Bound{Unlimited{}}}).ok());
}

// In a rule, a field with no value counts as not set and falls back to the default section,
// whereas a `pool` or `overflow` with no value in the default section itself is refused. `match`
// may be empty but must be present. The unknown key `Pools` is ignored.
TEST_F(Settings, RuleValuesAndNulls) {
  write(R"(version: 1
default:
  pool: 2
  overflow: 1
  delete: [a]
  maintain: {command: [x]}
rules:
  - match:
    pool:
    overflow: ~
    delete:
    maintain:
    Pools: 9
)");
  auto s = settings();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->pool, 2u);
  EXPECT_EQ(s->pool_source, "default: of " + path());
  EXPECT_TRUE(is_count(s->overflow, 1));
  EXPECT_EQ(s->delete_entries, std::vector<std::string>{"a"});
  EXPECT_EQ(s->maintain_source, "default: of " + path());
  // Bounds may be written as quoted strings. Pool 0 passes here because the same rule makes
  // overflow unlimited.
  write("version: 1\ndefault:\n  overflow: '3'\nrules:\n  - match: {}\n    overflow: \"unlimited\"\n    pool: 0\n");
  auto quoted = settings();
  ASSERT_TRUE(quoted.ok()) << quoted.error().message();
  EXPECT_TRUE(std::holds_alternative<Unlimited>(quoted->overflow));
  EXPECT_EQ(quoted->pool, 0u);
  // A newer version number is accepted and keys that are not known are skipped. Neither the
  // top-level `pool` nor the capitalized `Pool` is read, so the pool stays at the shipped 0.
  write("version: 7\npool: 3\ndefault:\n  Pool: 5\n");
  EXPECT_EQ(settings()->pool, 0u);
}

}  // namespace
}  // namespace korvel::workspaces
