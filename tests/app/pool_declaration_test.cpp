// `korvel pool declaration` through the built program.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace korvel::app {
namespace {

using test_support::CmdResult;
using test_support::TempDir;
using test_support::write_file;

CmdResult declaration(const TempDir& home, const std::vector<std::string>& args) {
  std::vector<std::string> argv{KORVEL_BINARY, "pool", "declaration"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run(argv, {}, {{"KORVEL_HOME", home.path().string()}});
}

TEST(PoolDeclaration, ProseAndJsonForEachForm) {
  TempDir home, checkout;
  const std::string dir = checkout.path().string();
  struct Case {
    std::string file;  // empty: no korvel.toml at all
    std::string prose;
    std::string json;
  };
  const Case cases[] = {
      {"", "pool maintenance: none declared (no [pool.maintain] table)\n", "null\n"},
      {"schema_version = 1\n", "pool maintenance: none declared (no [pool.maintain] table)\n", "null\n"},
      {"schema_version = 1\n[pool.maintain]\ncommand = [\"make\", \"warm\"]\n",
       "pool maintenance: [\"make\",\"warm\"] (timeout 30m)\n", "{\"command\":[\"make\",\"warm\"],\"timeout\":\"30m\"}\n"},
      {"schema_version = 2\n[pool.maintain]\ncommand = [\"./warm \\\"it\\\"\"]\ntimeout = \"90m\"\nmatch = 1\n",
       "pool maintenance: [\"./warm \\\"it\\\"\"] (timeout 90m)\n",
       "{\"command\":[\"./warm \\\"it\\\"\"],\"timeout\":\"90m\"}\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(checkout / "korvel.toml");
    if (!c.file.empty()) write_file(checkout / "korvel.toml", c.file);
    CmdResult prose = declaration(home, {dir});
    EXPECT_EQ(prose.exit_code, 0) << prose.err;
    EXPECT_EQ(prose.out, c.prose);
    CmdResult json = declaration(home, {dir, "--json"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out, c.json);
    // The file itself names the same declaration.
    EXPECT_EQ(declaration(home, {(checkout / "korvel.toml").string()}).out, c.prose);
  }
}

TEST(PoolDeclaration, AFileThatCannotBeReadIsTheCommandsError) {
  TempDir home, checkout;
  const std::string file = (checkout / "korvel.toml").string();
  write_file(checkout / "korvel.toml", "schema_version = 0\n");
  CmdResult r = declaration(home, {checkout.path().string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "korvel: invalid input: " + file + ", line 1: schema_version must be at least 1\n");

  write_file(checkout / "korvel.toml", "schema_version = 1\nname = \"x\"\n");
  r = declaration(home, {checkout.path().string(), "--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "korvel: invalid input: " + file + ": unknown field `name`, expected `schema_version` or `pool`\n");

  write_file(checkout / "korvel.toml", "\xff");
  r = declaration(home, {checkout.path().string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "korvel: invalid input: cannot read " + file + " in " + checkout.path().string() +
                       ": stream did not contain valid UTF-8\n");
}

// A path where nothing is declares nothing only when it is a checkout without the file: one that
// does not exist is an error, as is a file where the checkout should be.
TEST(PoolDeclaration, APathThatNamesNoCheckoutIsAnError) {
  TempDir home, place;
  const std::string gone = (place / "no-such-checkout").string();
  for (const std::string& path : {gone, gone + "/korvel.toml"}) {
    SCOPED_TRACE(path);
    for (const bool json : {false, true}) {
      std::vector<std::string> args{path};
      if (json) args.push_back("--json");
      CmdResult r = declaration(home, args);
      EXPECT_EQ(r.exit_code, 2) << r.out;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "korvel: invalid input: cannot read the maintenance declaration of " + gone +
                           ": No such file or directory (os error 2)\n");
    }
  }
  write_file(place / "a-file", "");
  CmdResult r = declaration(home, {(place / "a-file").string()});
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace korvel::app
