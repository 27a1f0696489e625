#include "utf8/utf8.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvel::utf8 {
namespace {

std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) out.push_back(next(s, i));
  return out;
}

TEST(Utf8, DecodesAndReplacesIllFormedSequences) {
  EXPECT_EQ(decode_all("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            (std::vector<char32_t>{'a', 0xE9, 0x20AC, 0x1F600}));
  EXPECT_EQ(decode_all("\xFF" "a"), (std::vector<char32_t>{kReplacement, 'a'}));
  EXPECT_EQ(decode_all("\xE2\x82" "a"), (std::vector<char32_t>{kReplacement, 'a'}));  // truncated
  EXPECT_EQ(decode_all("\xED\xA0\x80"), (std::vector<char32_t>{kReplacement, kReplacement, kReplacement}));
  EXPECT_EQ(decode_all("\xC0\xAF"), (std::vector<char32_t>{kReplacement, kReplacement}));  // overlong
  EXPECT_EQ(decode_all("\xE2\x82"), (std::vector<char32_t>{kReplacement}));
}

TEST(Utf8, ValidityAndEncoding) {
  EXPECT_TRUE(valid("a\xEF\xBF\xBD"));
  EXPECT_FALSE(valid("a\xEF\xBF"));
  EXPECT_FALSE(valid("\xF5\x80\x80\x80"));
  std::string out;
  for (char32_t c : {char32_t('x'), char32_t(0xE9), char32_t(0x20AC), char32_t(0x1F600), char32_t(0xD800)})
    append(out, c);
  EXPECT_EQ(out, "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

}  // namespace
}  // namespace korvel::utf8

namespace korvel::utf8 {
namespace {

TEST(Utf8, CountsCodePointsWithIllFormedSequencesAsOne) {
  EXPECT_EQ(count(""), 0u);
  EXPECT_EQ(count("abc"), 3u);
  EXPECT_EQ(count("caf\xC3\xA9"), 4u);
  EXPECT_EQ(count("\xF0\x9F\x98\x80x"), 2u);
  EXPECT_EQ(count("a\xFF" "b"), 3u);
}

TEST(Utf8Lossy, ReplacesEachIllFormedSequenceAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},  // truncated sequence: one replacement
  };
  for (const auto& c : cases) EXPECT_EQ(lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvel::utf8
