/*
 * Checks that a `RepositoryMatch` is read from YAML and written back without loss. The helpers
 * `read` and `written` wrap the two directions, and the round-trip test compares the value read
 * back with the one written.
 */
#include "repository_match/match_yaml.hpp"

#include <gtest/gtest.h>

namespace korvel::repository_match {
namespace {

// Uses the node under `match`, or the whole document if there is no such key. A read error is
// recorded as a test failure and yields an empty match, so the calling test carries on.
RepositoryMatch read(const std::string& text) {
  auto doc = records::parse_yaml(text);
  EXPECT_TRUE(doc.ok());
  const records::YamlNode* m = doc->find("match");
  auto r = read_yaml(m ? *m : *doc);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? *r : RepositoryMatch{};
}

std::string written(const RepositoryMatch& m) {
  records::YamlWriter w;
  EXPECT_TRUE(write_yaml(w, m).ok());
  auto text = w.finish();
  EXPECT_TRUE(text.ok());
  return *text;
}

TEST(MatchYaml, ReadsFieldsNullsAndIgnoresOtherKeys) {
  EXPECT_EQ(read("match:\n"), RepositoryMatch{});
  EXPECT_EQ(read("match: ~\n"), RepositoryMatch{});
  EXPECT_EQ(read("match: {}\n"), RepositoryMatch{});
  EXPECT_EQ(read("match: {host: forge.example, Owner: x, colour: [1]}\n"), RepositoryMatch{.host = "forge.example"});
  // A quoted empty string sets the field, while null leaves it unset.
  EXPECT_EQ(read("match: {host: '', name: null}\n"), RepositoryMatch{.host = ""});
  auto doc = records::parse_yaml("match: {host: a, host: b}\n");
  ASSERT_TRUE(doc.ok());
  // The YAML parser accepts the repeated key, so it is `read_yaml` that has to refuse it.
  auto dup = read_yaml(*doc->find("match"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "duplicate field `host`");
  auto list = records::parse_yaml("match: {owner: [a]}\n");
  EXPECT_FALSE(read_yaml(*list->find("match")).ok());
}

TEST(MatchYaml, WritesPresentFieldsInOrderAndReadsBack) {
  // Written without quotes, these values would not read back as strings: `*` begins an alias, and
  // `~`, `null` and an empty scalar all mean null.
  RepositoryMatch all{.host = "*", .owner = "~", .name = "null", .path = ""};
  RepositoryMatch some{.owner = "acme", .path = "~/work/*"};
  for (const auto& m : {all, some, RepositoryMatch{}}) {
    std::string text = written(m);
    auto doc = records::parse_yaml(text);
    ASSERT_TRUE(doc.ok()) << text;
    auto back = read_yaml(*doc);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, m) << text;
  }
  std::string text = written(some);
  EXPECT_LT(text.find("owner"), text.find("path"));
  EXPECT_EQ(text.find("host"), std::string::npos);
}

}  // namespace
}  // namespace korvel::repository_match
