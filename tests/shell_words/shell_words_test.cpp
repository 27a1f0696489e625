/*
 * Table-driven checks of how one word is quoted for a POSIX shell and how a list of words becomes
 * one command line that quotes its words by the same rule.
 */
#include "shell_words/shell_words.hpp"

#include <gtest/gtest.h>

namespace korvel::shell_words {
namespace {

TEST(Quote, LeavesSafeWordsAndQuotesTheRest) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"feature/login-2", "feature/login-2"},
      {"a-_./=:+,@Z9", "a-_./=:+,@Z9"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"$HOME", "'$HOME'"},
      {"a;b", "'a;b'"},
      {"`x`", "'`x`'"},
      {"-x", "-x"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(CommandLine, QuotesEachWordAndJoinsWithBlanks) {
  EXPECT_EQ(command_line({"korvel", "recover", "--repo", "/tmp/my repo"}), "korvel recover --repo '/tmp/my repo'");
  // The empty word has to appear as '' or it would vanish between the blanks; an empty list gives
  // an empty string.
  EXPECT_EQ(command_line(std::vector<std::string>{"a", "", "b"}), "a '' b");
  EXPECT_EQ(command_line(std::vector<std::string>{}), "");
}

}  // namespace
}  // namespace korvel::shell_words
