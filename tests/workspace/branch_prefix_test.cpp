#include "workspace/branch_prefix.hpp"

#include <gtest/gtest.h>

#include "places_world.hpp"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
using places_test::Host;
using test_support::write_file;

// Resolves the prefix on a fresh host with the given branches file, environment and option;
// `text` has "{file}" replaced by the file's path.
Result<BranchPrefix> resolve_on_host(const std::optional<std::string>& file_text, const std::optional<std::string>& env,
                                     const std::optional<std::string>& option, std::string& text) {
  Host host;
  const fs::path file = host.home.path() / "branches.yml";
  if (file_text) write_file(file, *file_text);
  if (env) host.env.set("KORVEL_BRANCH_PREFIX", *env);
  if (auto at = text.find("{file}"); at != std::string::npos) text.replace(at, 6, file.string());
  return resolve_branch_prefix(option);
}

TEST(BranchPrefix, ResolutionOrder) {
  const struct {
    const char* name;
    std::optional<std::string> file;  // branches.yml content
    std::optional<std::string> env;
    std::optional<std::string> option;
    std::string prefix;
    std::string from;  // "{file}" stands for the file's path
  } cases[] = {
      {"nothing", {}, {}, {}, "", "the shipped default"},
      {"file", "version: 1\nprefix: team/\n", {}, {}, "team/", "prefix: of {file}"},
      {"file without prefix", "version: 1\n", {}, {}, "", "prefix: of {file}"},
      {"later version and other key", "version: 4\nprefix: t-\nowner: ops\n", {}, {}, "t-", "prefix: of {file}"},
      {"environment over file", "version: 1\nprefix: team/\n", "env/", {}, "env/",
       "KORVEL_BRANCH_PREFIX in the environment"},
      {"empty environment is a value", "version: 1\nprefix: team/\n", "", {}, "",
       "KORVEL_BRANCH_PREFIX in the environment"},
      {"option over all", "version: 1\nprefix: team/\n", "env/", "opt/", "opt/", "--branch-prefix on this open"},
      {"empty option is a value", {}, "env/", "", "", "--branch-prefix on this open"},
  };
  for (const auto& c : cases) {
    std::string from = c.from;
    auto got = resolve_on_host(c.file, c.env, c.option, from);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().fmt();
    EXPECT_EQ(*got, (BranchPrefix{c.prefix, from})) << c.name;
  }
}

TEST(BranchPrefix, Refusals) {
  const struct {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> env;
    std::optional<std::string> option;
    std::string message;  // "{file}" stands for the file's path
  } cases[] = {
      {"version 0, even under the option", "version: 0\nprefix: x/\n", {}, "ok/",
       "the branches file at {file} declares version 0; this build reads version 1 and newer"},
      {"two documents", "version: 1\n---\nversion: 1\n", {}, {}, "the branches file at {file} is malformed: "},
      {"empty file", "", {}, {}, "the branches file at {file} is malformed: "},
      {"no version", "prefix: x/\n", {}, {}, "the branches file at {file} is malformed: missing field `version`"},
      {"key twice", "version: 1\nprefix: a\nprefix: b\n", {}, {},
       "the branches file at {file} is malformed: duplicate field `prefix`"},
      {"wrong type", "version: 1\nprefix: [a]\n", {}, {}, "the branches file at {file} is malformed: invalid type"},
      {"not text", "version: 1\nprefix: \xff\n", {}, {}, "cannot read the branches file at {file}: "},
      {"environment not text", {}, std::string("a\xff"), "ok/",
       "KORVEL_BRANCH_PREFIX is set to bytes that are not text: a branch prefix is the namespace every branch of "
       "this host is cut under, so it has to be something a person can type back. Unset it, or set it to that "
       "namespace"},
      {"prefix git refuses", {}, "-x", {},
       "the branch prefix \"-x\" (from KORVEL_BRANCH_PREFIX in the environment) cannot start a branch name git "
       "accepts: it would cut \"-xbranch\", which git refuses"},
      {"option git refuses", {}, {}, "a..b",
       "the branch prefix \"a..b\" (from --branch-prefix on this open) cannot start a branch name git accepts: it "
       "would cut \"a..bbranch\", which git refuses"},
  };
  for (const auto& c : cases) {
    std::string want = c.message;
    auto got = resolve_on_host(c.file, c.env, c.option, want);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(got.error().message().substr(0, want.size()), want) << c.name << ": " << got.error().message();
  }
}

TEST(BranchPrefix, ADirectoryNamedLikeTheFileIsNoFile) {
  Host host;
  fs::create_directories(host.home.path() / "branches.yml");
  auto got = resolve_branch_prefix(std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().fmt();
  EXPECT_EQ(*got, (BranchPrefix{"", "the shipped default"}));
  auto file = read_branches_file(host.home.path() / "branches.yml");
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file->has_value());
}

TEST(BranchesFile, Versions) {
  Host host;
  const fs::path file = host.home.path() / "branches.yml";
  for (const auto& [text, version, prefix] : std::vector<std::tuple<std::string, std::uint32_t, std::string>>{
           {"version: 1\n", 1, ""}, {"prefix: p/\nversion: 2\n", 2, "p/"}, {"version: 4294967295\n", 4294967295u, ""}}) {
    write_file(file, text);
    auto got = read_branches_file(file);
    ASSERT_TRUE(got.ok()) << text << got.error().fmt();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, (BranchesFile{version, prefix})) << text;
  }
  write_file(file, "version: 4294967296\n");
  EXPECT_FALSE(read_branches_file(file).ok());
  EXPECT_FALSE(read_branches_file(host.home.path() / "absent.yml")->has_value());
}

TEST(ComposeBranchName, CleanedAndPrefixed) {
  git_test::hermetic_process_env();
  const struct {
    const char* prefix;
    const char* requested;
    const char* composed;
  } cases[] = {
      {"", "Fix: login form #12", "Fix-login-form-12"},
      {"", "//a..b//c.lock/", "a.b/c"},
      {"", "refs/x", "refs/x"},
      {"agents/", "fix", "agents/fix"},
      {"", "a.lock.lock", "a"},
      {"", "--x--", "x"},
      {"", "a--b", "a-b"},
      {"", "a.-b", "a.-b"},
      {"", "caf\xC3\xA9", "caf"},
      {"", "a\xC3\xA9\xF0\x9F\x98\x80z", "a-z"},
      {"", "tab\there\x01", "tab-here"},
      {"t-", "Under_Score", "t-Under_Score"},
  };
  for (const auto& c : cases) {
    auto got = compose_branch_name(c.prefix, c.requested);
    ASSERT_TRUE(got.ok()) << c.requested << ": " << got.error().fmt();
    EXPECT_EQ(*got, c.composed) << c.requested;
  }
}

TEST(ComposeBranchName, Refusals) {
  git_test::hermetic_process_env();
  for (const char* empty : {"???", "@{}", "...", "/", ""}) {
    auto got = compose_branch_name("", empty);
    ASSERT_FALSE(got.ok()) << empty;
    EXPECT_EQ(got.error().message(),
              "the branch name \"" + std::string(empty) +
                  "\" has nothing in it a branch name can be made of: every character git would refuse is replaced, "
                  "and what is left is empty. Propose a name carrying at least one letter, digit or underscore");
  }
  // The prefix makes a name git refuses only once joined.
  auto got = compose_branch_name("x/", "lock");
  ASSERT_TRUE(got.ok());
  auto refused = compose_branch_name("a.", ".b");
  ASSERT_TRUE(refused.ok()) << refused.error().fmt();
  EXPECT_EQ(*refused, "a.b");
  auto bad = compose_branch_name("-", "fix");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "the branch name \"fix\" becomes \"-fix\" once it is sanitized and prefixed, and git would not accept "
            "that as a branch name");
}

TEST(CheckBranchName, UnchangedOrRefused) {
  git_test::hermetic_process_env();
  for (const char* good : {"main", "korvel/s-0123456789ab", "feature/x.y", "a-b_c"}) {
    auto got = check_branch_name(good);
    ASSERT_TRUE(got.ok()) << good;
    EXPECT_EQ(*got, good);
  }
  const std::string owned = "needs a\ttab";
  auto bad = check_branch_name(owned);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "\"needs a\\ttab\" is a name git would not accept: it is not a valid branch name");
  for (const char* refused : {"-x", "", "a..b", "x.lock", "a b", "a~1", "HEAD@{1}"}) {
    auto got = check_branch_name(std::string(refused));
    EXPECT_FALSE(got.ok()) << refused;
  }
}

}  // namespace
}  // namespace korvel::workspace
