/*
 * Checks which YAML texts yield a top-level version as an unsigned 64-bit number and which yield
 * nothing. Each test passes its text through one helper that parses it and then calls
 * document_version.
 */
#include "yaml/document_version.hpp"

#include <gtest/gtest.h>

namespace korvel::yaml {
namespace {

std::optional<std::uint64_t> version_of(const std::string& text) {
  auto doc = records::parse_yaml(text);
  // Rejected text also gives nullopt below, so this check keeps a parse failure from passing as
  // "no version".
  EXPECT_TRUE(doc.ok()) << text;
  if (!doc.ok()) return std::nullopt;
  return document_version(*doc);
}

TEST(DocumentVersion, ReadsTheTopLevelVersion) {
  EXPECT_EQ(version_of("version: 7\nrules: []\n"), 7u);
  EXPECT_EQ(version_of("version: 0\n"), 0u);
  EXPECT_EQ(version_of("a: 1\nversion: 18446744073709551615\n"), 18446744073709551615u);
  // The leading bytes are a UTF-8 byte order mark; the last hex escape ends at 'v', which is not a
  // hex digit.
  EXPECT_EQ(version_of("\xEF\xBB\xBFversion: 2\n"), 2u);
}

// Quotes and a string tag don't block the number: '0x10' must give 16, and ' 2 ' gives 2 despite
// its spaces.
TEST(DocumentVersion, ReadsTheTextQuotedOrNot) {
  struct Case {
    const char* text;
    std::uint64_t want;
  } cases[] = {
      {"version: '0'\n", 0},   {"version: \"3\"\n", 3},   {"version: ' 2 '\n", 2},
      {"version: '+7'\n", 7},  {"version: '0x10'\n", 16}, {"version: 0b11\n", 3},
      {"version: 1_0\n", 10},  {"version: |-\n  4\n", 4}, {"version: !!str 5\n", 5},
      {"version: !!int '6'\n", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(version_of(c.text), c.want) << c.text;
}

// An explicit float or bool tag must rule out even integer-looking text, unlike !!str 5 above.
TEST(DocumentVersion, AnswersNothingForAnythingElse) {
  const char* cases[] = {
      "- version: 1\n",                   // a sequence
      "7\n",                              // a scalar
      "",                                 // empty
      "rules: []\n",                      // no version
      "outer:\n  version: 3\n",           // nested only
      "version: -1\n",
      "version: 1.5\n",
      "version: 18446744073709551616\n",  // above u64
      "version: [1]\n",
      "version: {a: 1}\n",
      "version:\n",
      "version: ~\n",
      "version: seven\n",
      "version: 'seven'\n",
      "version: ''\n",
      "version: '~'\n",
      "version: '-1'\n",
      "version: '1.0'\n",
      "version: !!float 3\n",
      "version: !!bool 1\n",
  };
  for (const char* text : cases) EXPECT_EQ(version_of(text), std::nullopt) << text;
}

}  // namespace
}  // namespace korvel::yaml
