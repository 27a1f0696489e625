#include "text/quote.hpp"
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvel::text {
namespace {

TEST(Quoted, EscapesWhatWouldHideOrBreakTheQuote) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"it's", "\"it's\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"esc\x1b", "\"esc\\u{1b}\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"rlo\xE2\x80\xAE", "\"rlo\\u{202e}\""},  // an invisible direction override stays visible
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      {" a ", "\" a \""},
      {"e\xCC\x81", "\"e\\u{301}\""},  // a combining mark would join the closing quote
  };
  for (const auto& c : cases) EXPECT_EQ(text::quoted(c.in), c.out) << c.in;
}

TEST(EscapedControls, OnlyControlsChangeAndNoQuotesAreAdded) {
  EXPECT_EQ(escaped_controls("dir\\sub/file \"x\""), "dir\\sub/file \"x\"");
  EXPECT_EQ(escaped_controls("a\x1b[31mb\tc\nd"), "a\\u{1b}[31mb\\tc\\nd");
  EXPECT_EQ(escaped_controls("c1\xC2\x9B"), "c1\\u{9b}");
  EXPECT_EQ(escaped_controls("caf\xC3\xA9 bad\xFF"), "caf\xC3\xA9 bad\xFF");
}

TEST(Quoted, SingleCharacters) {
  EXPECT_EQ(quoted_char('_'), "'_'");
  EXPECT_EQ(quoted_char(' '), "' '");
  EXPECT_EQ(quoted_char('\''), "'\\''");
  EXPECT_EQ(quoted_char('"'), "'\"'");
  EXPECT_EQ(quoted_char('\\'), "'\\\\'");
  EXPECT_EQ(quoted_char('\0'), "'\\0'");
  EXPECT_EQ(quoted_char(0xE9), "'\xC3\xA9'");
  EXPECT_EQ(quoted_char(0x07), "'\\u{7}'");
}

TEST(ListAtMostTen, NamesTenThenCountsTheRest) {
  std::vector<int> items;
  EXPECT_EQ(list_at_most_ten(items), "");
  items = {1};
  EXPECT_EQ(list_at_most_ten(items), "1");
  items = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(list_at_most_ten(items), "1, 2, 3, 4, 5, 6, 7, 8, 9, 10");
  items.push_back(11);
  EXPECT_EQ(list_at_most_ten(items), "1, 2, 3, 4, 5, 6, 7, 8, 9, 10, and 1 more");
  items.push_back(12);
  EXPECT_EQ(list_at_most_ten(items), "1, 2, 3, 4, 5, 6, 7, 8, 9, 10, and 2 more");
  const std::vector<std::string> words = {"a", "b"};
  EXPECT_EQ(list_at_most_ten(words), "a, b");
}

TEST(JoinWithCount, CountsAndListsIds) {
  const std::vector<std::uint32_t> pids = {12, 7};
  EXPECT_EQ(join_with_count(pids), "2 process(es) (12, 7)");
  EXPECT_EQ(join_with_count({}), "0 process(es) ()");
}

TEST(NonBlank, KeepsOnlyOneLineTextWithContent) {
  EXPECT_EQ(non_blank(std::nullopt), std::nullopt);
  EXPECT_EQ(non_blank(std::string("")), std::nullopt);
  EXPECT_EQ(non_blank(std::string("  ")), std::nullopt);
  EXPECT_EQ(non_blank(std::string("\xC2\xA0\xE3\x80\x80")), std::nullopt);  // no-break and ideographic space
  EXPECT_EQ(non_blank(std::string("a\nb")), std::nullopt);
  EXPECT_EQ(non_blank(std::string("a\rb")), std::nullopt);
  EXPECT_EQ(non_blank(std::string(" a ")), " a ");
}

TEST(AtSuffix, OnlyWhenPresent) {
  EXPECT_EQ(at_suffix(std::optional<std::string>("abc")), " at abc");
  EXPECT_EQ(at_suffix(std::optional<int>(3)), " at 3");
  EXPECT_EQ(at_suffix(std::optional<int>()), "");
}

TEST(TrimNewline, DropsAtMostOneLineEnd) {
  EXPECT_EQ(trim_newline("a\r\n"), "a");
  EXPECT_EQ(trim_newline("a\n\n"), "a\n");
  EXPECT_EQ(trim_newline("a\r"), "a\r");
  EXPECT_EQ(trim_newline("a"), "a");
  EXPECT_EQ(trim_newline("\n"), "");
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceOnBothEnds) {
  EXPECT_EQ(trim_white_space("\t a b \n"), "a b");
  EXPECT_EQ(trim_white_space("\xE2\x80\x83x\xE2\x80\xA8"), "x");  // em space, line separator
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");    // zero-width space is not white space
  EXPECT_EQ(trim_white_space("   "), "");
}

TEST(ColonPair, HonoursWidthAndAlignment) {
  EXPECT_EQ(fmt::format("{}", ColonPair{"a", "b"}), "a:b");
  EXPECT_EQ(fmt::format("[{:>6}]", ColonPair{"ab", "c"}), "[  ab:c]");
  EXPECT_EQ(fmt::format("[{:<6}]", ColonPair{"ab", "c"}), "[ab:c  ]");
}

}  // namespace
}  // namespace korvel::text

namespace korvel::text {
namespace {

TEST(Join, PutsTheSeparatorOnlyBetweenWords) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "", "c"}, "/"), "a//c");
}

}  // namespace
}  // namespace korvel::text
