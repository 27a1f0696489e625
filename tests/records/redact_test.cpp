#include "records/redact.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/scoped_env.hpp"

namespace korvel::records::redact {
namespace {

using test_support::ScopedEnv;

const std::string kGhp = "ghp_" + std::string(8, 'a');        // 12-byte core
const std::string kPat = "github_pat_" + std::string(8, 'b');  // 19-byte core

TEST(SecretNames, MarkersAnywhereAnyCase) {
  for (const char* n : {"GH_TOKEN", "my_token_file", "DB_PASSWORD", "PASSWDX", "AWS_SECRET_ACCESS_KEY",
                        "SOME_CREDENTIALS", "XAPIKEY", "API_KEY", "PRIVATE_KEY_PEM", "tokenizer"})
    EXPECT_TRUE(is_secret_name(n)) << n;
  for (const char* n : {"PATH", "HOME", "KEY", "PRIVATE", "TOKE"}) EXPECT_FALSE(is_secret_name(n)) << n;
}

TEST(SecretList, LengthAndDuplicates) {
  std::vector<std::string> list;
  remember_secret(list, "1234567");
  EXPECT_TRUE(list.empty());
  remember_secret(list, "12345678");
  remember_secret(list, "12345678");
  EXPECT_EQ(list, std::vector<std::string>{"12345678"});
}

TEST(SecretList, FromEnvironment) {
  ScopedEnv a("KORVEL_TEST_TOKEN_SEVEN", "abcdefg");
  ScopedEnv b("korvel_test_token_lower", "lowercase-secret");
  ScopedEnv c("KORVEL_TEST_SECRET_A", "shared-value-1");
  ScopedEnv d("KORVEL_TEST_SECRET_B", "shared-value-1");
  auto list = secrets_from_env();
  EXPECT_EQ(std::count(list.begin(), list.end(), "abcdefg"), 0);
  EXPECT_EQ(std::count(list.begin(), list.end(), "lowercase-secret"), 1);
  EXPECT_EQ(std::count(list.begin(), list.end(), "shared-value-1"), 1);
}

TEST(KnownSecrets, ReplacedEverywhere) {
  Redactor r{{"s3cr3tvalue"}};
  EXPECT_EQ(redact_text(r, "x=s3cr3tvalue,ys3cr3tvaluez (s3cr3tvalue)"), "x=[redacted],y[redacted]z ([redacted])");
  EXPECT_EQ(redact_text(r, "nothing here"), "nothing here");
  EXPECT_EQ(redact_text(r, ""), "");
}

TEST(KnownSecrets, ShorterPrefixNeverLeavesLongerTail) {
  // The shorter secret comes first in the list and begins the longer one.
  Redactor r{{"abcdefgh", "abcdefgh-and-more"}};
  EXPECT_EQ(redact_text(r, "a abcdefgh-and-more b abcdefgh c"), "a [redacted] b [redacted] c");
}

TEST(KnownSecrets, OverlappingSecretsLeaveNothingOfEither) {
  Redactor r{{"xyz12345", "12345abc"}};
  EXPECT_EQ(redact_text(r, "<xyz12345abc>"), "<[redacted]>");
  // Adjacent, non-overlapping occurrences stay separate replacements.
  EXPECT_EQ(redact_text(r, "xyz1234512345abc"), "[redacted][redacted]");
}

TEST(WordRule, ShapesAndLengths) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"ghp_" + std::string(7, 'a'), "ghp_" + std::string(7, 'a')},  // 11-byte core stays
      {kGhp, "[redacted]"},
      {"gho_" + std::string(8, 'x'), "[redacted]"},
      {"ghu_" + std::string(8, 'x'), "[redacted]"},
      {"ghs_" + std::string(8, 'x'), "[redacted]"},
      {"ghr_" + std::string(8, 'x'), "[redacted]"},
      {"ghx_" + std::string(8, 'x'), "ghx_" + std::string(8, 'x')},
      {"github_pat_" + std::string(7, 'b'), "github_pat_" + std::string(7, 'b')},  // 18 bytes stays
      {kPat, "[redacted]"},
      {"AKIA" + std::string(8, 'Q'), "[redacted]"},
      {"akia" + std::string(8, 'Q'), "akia" + std::string(8, 'Q')},
      {kGhp + "), next", "[redacted]), next"},
      {kGhp + ".", "[redacted]"},
      {kGhp + "]", "[redacted]"},
      {"  \t" + kGhp + "\n\n x", "  \t[redacted]\n\n x"},
      {"plain text\twith  runs\r\n", "plain text\twith  runs\r\n"},
      {"\"" + kGhp + "\"", "\"[redacted]\""},
      {"TOKEN=" + kGhp, "TOKEN=[redacted]"},
      {"key:" + kGhp, "key:[redacted]"},
      {"https://x:" + kGhp + "@github.com/o/r.git", "https://x:[redacted]@github.com/o/r.git"},
      {"https://" + kPat + "@host/", "https://[redacted]@host/"},
      {"path/" + kGhp, "path/[redacted]"},
      {"'" + kGhp + "',", "'[redacted]',"},
      {"a=" + kGhp + "=" + kGhp, "a=[redacted]=[redacted]"},
      {"a=ghp_short", "a=ghp_short"},
      {"x\u00a0" + kGhp, "x\u00a0[redacted]"},  // a no-break space separates words
  };
  Redactor none;
  for (const auto& c : cases) EXPECT_EQ(redact_text(none, c.in), c.want) << c.in;
}

TEST(WordRule, SinglePiece) {
  EXPECT_EQ(redact_word(kGhp + ",; "), "[redacted],; ");
  EXPECT_EQ(redact_word("   "), "   ");
  EXPECT_EQ(redact_word("\"'"), "\"'");
}

TEST(Values, RedactedKeysOfOneObjectStayApart) {
  Redactor r{{"first-secret-key", "second-secret-key"}};
  struct Case {
    const char* payload;
    const char* want;
  } cases[] = {
      // One redacted key keeps the plain replacement.
      {R"({"first-secret-key":1,"b":2})", R"({"[redacted]":1,"b":2})"},
      {R"({"first-secret-key":1,"second-secret-key":2})", R"({"[redacted]":1,"[redacted]-2":2})"},
      {R"({"first-secret-key":1,"x":0,"second-secret-key":2,"ghp_aaaaaaaaaaaa":3})",
       R"({"[redacted]":1,"x":0,"[redacted]-2":2,"[redacted]-3":3})"},
      // A key that already reads "[redacted]" keeps its name, wherever it stands.
      {R"({"[redacted]":0,"first-secret-key":1})", R"({"[redacted]":0,"[redacted]-2":1})"},
      {R"({"first-secret-key":1,"[redacted]":0})", R"({"[redacted]-2":1,"[redacted]":0})"},
      {R"({"first-secret-key":1,"[redacted]-2":5,"second-secret-key":2})",
       R"({"[redacted]":1,"[redacted]-2":5,"[redacted]-3":2})"},
      // Keys redacted only in part collide the same way.
      {R"({"a-first-secret-key":1,"a-second-secret-key":2})", R"({"a-[redacted]":1,"a-[redacted]-2":2})"},
      // Each object on its own, at any depth.
      {R"({"n":{"first-secret-key":1,"second-secret-key":2},"m":[{"first-secret-key":3}]})",
       R"({"n":{"[redacted]":1,"[redacted]-2":2},"m":[{"[redacted]":3}]})"},
  };
  for (const auto& c : cases) {
    auto payload = records::parse_json(c.payload);
    ASSERT_TRUE(payload.ok()) << c.payload;
    EXPECT_EQ(records::to_compact(redact_value(r, std::move(payload).value())), c.want) << c.payload;
  }
}

}  // namespace
}  // namespace korvel::records::redact
