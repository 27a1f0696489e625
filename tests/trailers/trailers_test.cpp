#include "trailers/trailers.hpp"

#include <gtest/gtest.h>

namespace korvel::trailers {
namespace {

TEST(TrailerKeys, DefaultVocabulary) {
  const auto k = TrailerKeys::defaults();
  EXPECT_EQ(k.prefix, "Korvel-");
  EXPECT_EQ(k.incomplete_step_line, "Korvel-Status: incomplete");
  EXPECT_EQ(k.change_base_key, "Korvel-Change-Base:");
  EXPECT_EQ(k.recovered_incomplete_key, "Korvel-Recovered-Incomplete:");
  EXPECT_EQ(k.change_url_key, "Korvel-Change-Url:");
  EXPECT_EQ(k.landed_commit_key, "Korvel-Landed-Commit:");
  EXPECT_EQ(k.stack_base_key, "Korvel-Stack-Base:");
  EXPECT_EQ(k, TrailerKeys::from_prefix("Korvel-"));
}

TEST(TrailerKeys, BuiltFromAnyPrefixUnchecked) {
  EXPECT_EQ(TrailerKeys::from_prefix("A").incomplete_step_line, "AStatus: incomplete");
  EXPECT_EQ(TrailerKeys::from_prefix("Acme").stack_base_key, "AcmeStack-Base:");
  EXPECT_EQ(TrailerKeys::from_prefix("bad prefix").prefix, "bad prefix");
}

TEST(CheckPrefix, AcceptsLettersDigitsAndHyphens) {
  for (const char* p : {"A", "Korvel-", "Acme", "9lives-", "a-b-c"}) {
    const auto c = check_prefix(p);
    EXPECT_TRUE(c.valid) << p;
    EXPECT_EQ(c.text, p);
  }
}

TEST(CheckPrefix, Refusals) {
  const std::string tail = " is not a character a git trailer key may carry; use letters, digits, and '-'";
  const struct {
    std::string in, text;
  } cases[] = {
      {"", "\"\" cannot spell a git trailer key: it is empty, and the prefix is what keeps a repository's own "
           "trailers from being mistaken for provenance"},
      {"My_", "\"My_\" cannot spell a git trailer key: '_'" + tail},
      {"My ", "\"My \" cannot spell a git trailer key: ' '" + tail},
      {"Caf\xC3\xA9-", "\"Caf\xC3\xA9-\" cannot spell a git trailer key: '\xC3\xA9'" + tail},
      {"-Korvel", "\"-Korvel\" cannot spell a git trailer key: a git trailer key starts with a letter or a digit"},
      // A forbidden character is named before the leading hyphen.
      {"-a:", "\"-a:\" cannot spell a git trailer key: ':'" + tail},
      {"a'", "\"a'\" cannot spell a git trailer key: '\\''" + tail},
      {"a\"", "\"a\\\"\" cannot spell a git trailer key: '\"'" + tail},
      {"a\t", "\"a\\t\" cannot spell a git trailer key: '\\t'" + tail},
      {std::string("a\0", 2), "\"a\\0\" cannot spell a git trailer key: '\\0'" + tail},
      {"a\x01", "\"a\\u{1}\" cannot spell a git trailer key: '\\u{1}'" + tail},
  };
  for (const auto& c : cases) {
    const auto r = check_prefix(c.in);
    EXPECT_FALSE(r.valid) << c.in;
    EXPECT_EQ(r.text, c.text);
  }
}

}  // namespace
}  // namespace korvel::trailers
