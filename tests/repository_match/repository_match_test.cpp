/*
 * Checks the `*` wildcard matcher, the matching of a repository's identity and path against a set
 * of optional patterns, and the expansion of a leading `~/`. A pattern left unset places no
 * condition, and the ones that are set must all fit. The last test changes `HOME` for the whole
 * process and restores it at the end.
 */
#include "repository_match/repository_match.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvel::repository_match {
namespace {

// `*` stands for any run of characters, the empty one included, while `?` and `[` are literal and
// case counts. `ab*ba` misses `aba` because prefix and suffix may not share the middle `b`: the
// text needs at least four characters.
TEST(WildcardMatch, PatternTable) {
  struct Case {
    std::string pattern;
    std::vector<std::string> fits, misses;
  } cases[] = {
      {"acme", {"acme"}, {"Acme", "acme-labs", ""}},
      {"acme*", {"acme", "acme-labs"}, {"Acme"}},
      {"a*b", {"ab", "axxb"}, {"a", "ba"}},
      {"*-docs", {"site-docs", "-docs"}, {"site-docs2"}},
      {"a*b*c", {"abc", "aXbYc"}, {"acb"}},
      {"**", {"", "anything"}, {}},
      {"*", {"", "x"}, {}},
      {"a?[b]", {"a?[b]"}, {"axb"}},
      {"ab*ba", {"abba", "ab-ba"}, {"aba"}},
  };
  for (const auto& c : cases) {
    for (const auto& t : c.fits) EXPECT_TRUE(wildcard_match(c.pattern, t)) << c.pattern << " ~ " << t;
    for (const auto& t : c.misses) EXPECT_FALSE(wildcard_match(c.pattern, t)) << c.pattern << " !~ " << t;
  }
}

TEST(RepositoryMatch, FieldsAndPathKeys) {
  registry::IdentityKey hosted = registry::parse_identity_key("github.com/acme/tool");
  registry::IdentityKey path_key = registry::parse_identity_key("/nonexistent-korvel/srv/tool");
  ASSERT_FALSE(path_key.hosted());
  RepositoryMatch any;
  EXPECT_TRUE(matches(any, hosted, "/w/tool"));
  EXPECT_TRUE(matches(any, path_key, "/w/tool"));
  // A path key has no host, so even `*` fails on it once the host pattern is set.
  RepositoryMatch star_host{.host = "*"};
  EXPECT_TRUE(matches(star_host, hosted, "/w/tool"));
  EXPECT_FALSE(matches(star_host, path_key, "/w/tool"));
  RepositoryMatch owner_path{.owner = "acme", .path = "/w/*"};
  EXPECT_TRUE(matches(owner_path, hosted, "/w/tool"));
  EXPECT_FALSE(matches(owner_path, hosted, "/x/tool"));
  EXPECT_FALSE(matches(RepositoryMatch{.owner = "Acme"}, hosted, "/w/tool"));
  EXPECT_TRUE(matches(RepositoryMatch{.path = "/w/*"}, path_key, "/w/tool"));
  // An empty pattern counts as set and fits only empty text, unlike an unset field.
  EXPECT_FALSE(matches(RepositoryMatch{.host = ""}, hosted, "/w/tool"));
}

TEST(RepositoryMatch, TildeStandsForTheProfileDirectory) {
  const char* old = std::getenv("HOME");
  // The value is copied because `setenv` may invalidate the pointer that `getenv` returned.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/dev", 1);
  EXPECT_EQ(expand_path_pattern("~/work/*"), "/home/dev/work/*");
  EXPECT_EQ(expand_path_pattern("~"), "~");
  EXPECT_TRUE(matches(RepositoryMatch{.path = "~/work/*"}, registry::parse_identity_key("a.b/c/d"), "/home/dev/work/x"));
  ::setenv("HOME", "", 1);
  // With an empty `HOME` the tilde stays, and the pattern then fits only paths that literally
  // start with `~/work/`.
  EXPECT_EQ(expand_path_pattern("~/work/*"), "~/work/*");
  EXPECT_TRUE(matches(RepositoryMatch{.path = "~/work/*"}, registry::parse_identity_key("a.b/c/d"), "~/work/x"));
  if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
}  // namespace korvel::repository_match
