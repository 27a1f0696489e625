/*
 * Checks how a `korvel.toml` text is parsed, how the file is found on disk, and which maintenance
 * command applies to a repository. Table tests feed whole documents to `parse` and compare either
 * the optional `Maintenance` or the exact error message. The later tests go through `read` and
 * `for_identity` on a temporary directory. The last one rewrites the same file between calls, so
 * each of its steps depends on the file state left by the step before.
 */
#include "repository_config/repository_config.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace korvel::repository_config {
namespace {

using workspaces::Maintenance;

// The result of `parse_span` is dereferenced unchecked, so callers must pass a valid span such as
// `30m`.
Maintenance maint(std::string program, std::vector<std::string> args, std::string timeout) {
  return Maintenance{{std::move(program), std::move(args)}, *workspaces::parse_span(timeout)};
}

// The text ends inside the `[pool.maintain]` table with a newline, so a test can append a line
// such as `timeout = "90m"` and have it land in that table. It sets no timeout, which is why rows
// built on it alone expect 30m.
const char* kBase = "schema_version = 1\n[pool.maintain]\ncommand = [\"make\", \"prefetch\"]\n";

// Leniency depends on the version: the rows with unknown keys carry version 2 or 7, while the same
// kind of key under version 1 is refused in the next test.
TEST(KorvelToml, Accepted) {
  struct Case {
    std::string name, text;
    // An empty optional means the document is accepted but declares no maintenance, which is a
    // different result from an error.
    std::optional<Maintenance> want;
  } cases[] = {
      {"worked example", kBase, maint("make", {"prefetch"}, "30m")},
      {"timeout", std::string(kBase) + "timeout = \"90m\"\n", maint("make", {"prefetch"}, "90m")},
      {"lenient ignores match", "schema_version = 2\n[pool.maintain]\ncommand = [\"make\", \"prefetch\"]\nmatch = 1\n",
       maint("make", {"prefetch"}, "30m")},
      {"only version", "schema_version = 1\n", std::nullopt},
      {"pool without maintain", "schema_version = 1\n[pool]\n", std::nullopt},
      {"later version ignores unknown", "schema_version = 7\nother = 1\n[x]\ny = 2\n", std::nullopt},
      {"inline table", "schema_version = 3\n[pool]\nmaintain = { command = [\"git\", \"gc\", \"--auto\"] }\n",
       maint("git", {"gc", "--auto"}, "30m")},
      {"space program, empty argument", "schema_version = 1\n[pool.maintain]\ncommand = [\" \", \"\"]\n",
       maint(" ", {""}, "30m")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.text, "k.toml");
    // The assertion must be fatal, because the next line dereferences `r`.
    ASSERT_TRUE(r.ok()) << r.error().message();
    // `*r` is itself an optional, so this one comparison covers both the rows with a command and
    // those expecting none.
    EXPECT_EQ(*r, c.want);
  }
}

TEST(KorvelToml, Refusals) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {std::string(kBase) + "match = \"x\"\n", "k.toml: unknown field `match`, expected `command` or `timeout`"},
      {"[pool.maintain]\ncommand = [\"a\"]\n", "k.toml: missing field `schema_version`"},
      {"schema_version = 0\n", "k.toml, line 1: schema_version must be at least 1"},
      {"# a\n# b\n\nschema_version = -5\n", "k.toml, line 4: schema_version must be at least 1"},
      {"# a\r\n# b\r\n\r\nschema_version = -5\r\n", "k.toml, line 4: schema_version must be at least 1"},
      {"schema_version = \"1\"\n", "k.toml: invalid type: string \"1\", expected i64"},
      {"schema_version = 1.0\n", "k.toml: invalid type: floating point `1.0`, expected i64"},
      {"schema_version = 1\nextra = true\n", "k.toml: unknown field `extra`, expected `schema_version` or `pool`"},
      {"schema_version = 1\n[pool]\nsize = 3\n", "k.toml: unknown field `size`, expected `maintain`"},
      {"schema_version = 1\npool = 3\n", "k.toml: invalid type: integer `3`, expected struct KnownPool"},
      {"schema_version = 2\npool = 3\n", "k.toml: invalid type: integer `3`, expected struct Pool"},
      {"schema_version = 2\n[pool]\nmaintain = 3\n", "k.toml: invalid type: integer `3`, expected struct Maintenance"},
      {"schema_version = 1\n[pool.maintain]\ntimeout = \"5m\"\n", "k.toml: missing field `command`"},
      {"schema_version = 1\n[pool.maintain]\ncommand = []\n",
       "k.toml: maintain.command is an empty list: name the program to run and its arguments"},
      {"schema_version = 9\n[pool.maintain]\ncommand = [\"\", \"x\"]\n",
       "k.toml: maintain.command names an empty program: its first element is the program to run"},
      {"schema_version = 9\n[pool.maintain]\ncommand = [\"a\"]\ntimeout = 30\n",
       "k.toml: invalid type: integer `30`, expected a string"},
      {"schema_version = 1\n[pool.maintain]\ncommand = [\"a\"]\ntimeout = \"1.5h\"\n",
       "k.toml: \"1.5h\" is not a span: a span is a whole number; a span is one or more digits followed by exactly "
       "one unit letter \u2014 s, m, h or d \u2014 naming a positive duration, such as 7d, 36h, 90m or 600s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text, "k.toml");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A syntax error anywhere refuses the file, whatever the version.
  for (std::string v : {"1", "7"}) {
    // Under version 7 the `[unknown]` table alone would be ignored, so there it is the doubled `=`
    // that has to cause the refusal.
    auto r = parse("schema_version = " + v + "\n[unknown]\nx = = 1\n", "k.toml");
    ASSERT_FALSE(r.ok());
    // `rfind` with position 0 can match only at the start, which makes this a prefix test. The
    // rest of the syntax message is left open.
    EXPECT_EQ(r.error().message().rfind("k.toml: ", 0), 0u) << r.error().message();
  }
}

// `read` takes either a directory, in which it looks for `korvel.toml`, or the path of the file
// itself, and both must give the same value.
TEST(KorvelToml, ReadFindsTheFile) {
  test_support::TempDir dir;
  test_support::write_file(dir / "korvel.toml", kBase);
  auto from_dir = read(dir.path());
  ASSERT_TRUE(from_dir.ok()) << from_dir.error().message();
  EXPECT_EQ(*from_dir, maint("make", {"prefetch"}, "30m"));
  auto from_file = read(dir / "korvel.toml");
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(*from_file, *from_dir);

  auto missing = read(dir / "nowhere");
  ASSERT_FALSE(missing.ok());
  // A path that does not exist is treated as a directory: the message names the file looked for
  // inside it as well as the path that was passed.
  EXPECT_EQ(missing.error().message(), "cannot read " + (dir / "nowhere/korvel.toml").string() + " in " +
                                           (dir / "nowhere").string() +
                                           ": No such file or directory (os error 2)");
  // The byte `\xff` cannot occur in UTF-8. It sits in a TOML comment, so the encoding check has to
  // refuse the file even though no key or value is affected.
  test_support::write_file(dir / "bad/korvel.toml", "schema_version = 1\n# \xff\n");
  auto bad = read(dir / "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "cannot read " + (dir / "bad/korvel.toml").string() + " in " +
                                       (dir / "bad").string() + ": stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace korvel::repository_config

namespace korvel::repository_config {
namespace {

// Builds the callback that `for_identity` asks for a usable checkout. A returned path means that
// checkout may be read, and a returned string is a refusal. This version accepts any path that is
// present.
CheckoutAtBase at_base() {
  return [](const std::optional<std::filesystem::path>& p) -> std::variant<std::filesystem::path, std::string> {
    if (!p) return std::string("no checkout");
    return *p;
  };
}

// The file passes through four states: absent, valid without a command, valid with a command, and
// invalid. A declared command wins over the host rule, and the host rule applies when the file is
// absent or declares nothing. An invalid file does not fall back to the host rule.
TEST(ForIdentity, FourOutcomes) {
  test_support::TempDir dir;
  registry::ResolvedRepository repo;
  repo.checkout = dir.path().string();
  workspaces::WorkspaceSettings none;
  workspaces::WorkspaceSettings host;
  host.maintain = maint("git", {"gc"}, "10m");
  host.maintain_source = "rule 1 of /h/workspaces.yml";

  // No `korvel.toml` exists yet and `none` holds no rule, so neither source has a command.
  auto undeclared = for_identity(repo, none, at_base());
  ASSERT_TRUE(std::holds_alternative<Undeclared>(undeclared));
  EXPECT_EQ(std::get<Undeclared>(undeclared).checkout, dir.path());
  EXPECT_EQ(source_word(undeclared), "undeclared");

  auto rule = for_identity(repo, host, at_base());
  ASSERT_TRUE(std::holds_alternative<HostRule>(rule));
  EXPECT_EQ(std::get<HostRule>(rule).maintain, host.maintain);
  EXPECT_EQ(std::get<HostRule>(rule).maintain_source, "rule 1 of /h/workspaces.yml");

  // A valid file that declares no command leaves the host rule in force.
  test_support::write_file(dir / "korvel.toml", "schema_version = 1\n");
  EXPECT_TRUE(std::holds_alternative<HostRule>(for_identity(repo, host, at_base())));

  test_support::write_file(dir / "korvel.toml", kBase);
  auto declared = for_identity(repo, host, at_base());
  ASSERT_TRUE(std::holds_alternative<Declared>(declared));
  EXPECT_EQ(std::get<Declared>(declared).maintain, maint("make", {"prefetch"}, "30m"));
  EXPECT_EQ(std::get<Declared>(declared).file, dir / "korvel.toml");

  test_support::write_file(dir / "korvel.toml", "# x\nschema_version = 0\n");
  auto unreadable = for_identity(repo, host, at_base());
  ASSERT_TRUE(std::holds_alternative<Unreadable>(unreadable));
  EXPECT_EQ(std::get<Unreadable>(unreadable).message,
            "invalid input: " + (dir / "korvel.toml").string() + ", line 2: schema_version must be at least 1");

  // Another branch checked out: the refusal, and the file is not read.
  auto elsewhere = for_identity(repo, host, [](const auto&) -> std::variant<std::filesystem::path, std::string> {
    return std::string("the publication checkout /w has topic checked out rather than the base main");
  });
  ASSERT_TRUE(std::holds_alternative<Unreadable>(elsewhere));
  EXPECT_EQ(std::get<Unreadable>(elsewhere).message,
            "the publication checkout /w has topic checked out rather than the base main");
}

}  // namespace
}  // namespace korvel::repository_config
