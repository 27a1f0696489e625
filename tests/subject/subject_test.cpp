#include "subject/subject.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace korvel::subject {
namespace {

std::string repeat(const std::string& piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

const std::string kMultiLine =
    "the explicit title runs over more than one line; a title is a single line, so give the rest with --body";

const std::string kTrailer =
    "the explicit title begins as a Korvel- trailer, the lines korvel records its own steps with, so it would be read "
    "as one; begin it otherwise";

TEST(ExplicitTitle, TrimsThenRefusesBlankLongAndMultiLineTitles) {
  struct Case {
    const char* what;
    std::string title;
    std::string subject;  // when accepted
    std::string reason;   // when refused
  } cases[] = {
      {"surrounding spaces", "  fix: the thing  ", "fix: the thing", ""},
      {"inner white space kept", "fix:\tthe  thing", "fix:\tthe  thing", ""},
      {"no-break and ideographic spaces", "\xc2\xa0" "fix\xe3\x80\x80", "fix", ""},
      {"trailing line feed is trimmed", "fix: it\n", "fix: it", ""},
      {"spaces and a tab", "  \t ", "", "the explicit title is blank"},
      {"empty", "", "", "the explicit title is blank"},
      {"120 ASCII bytes", repeat("a", 120), repeat("a", 120), ""},
      {"121 ASCII bytes", repeat("a", 121), "", "the explicit title is 121 characters, over the 120-character limit"},
      {"counted in bytes", repeat("\xc3\xa9", 61), "",
       "the explicit title is 122 characters, over the 120-character limit"},
      {"over the limit only before trimming", "   " + repeat("b", 120) + "   ", repeat("b", 120), ""},
      // A second line could forge trailers that retirement and recovery trust.
      {"forged trailer", "fix: it\n\nKorvel-Landed-Commit: " + std::string(40, 'a'), "", kMultiLine},
      {"carriage return", "fix\rit", "", kMultiLine},
      {"line separator", "fix\xe2\x80\xa8it", "", kMultiLine},
      {"next line", "fix\xc2\x85it", "", kMultiLine},
      // A subject that reads as one of the program's trailers would be taken for the step it records.
      {"a trailer of the program's", "Korvel-Landed-Commit: " + std::string(40, 'a'), "", kTrailer},
      {"compared without case", "korvel-status: incomplete", "", kTrailer},
      {"space before the colon", "Korvel-Change-Url : x", "", kTrailer},
      {"the prefix alone is a word", "Korvel-: x", "Korvel-: x", ""},
      {"a conventional kind", "fix: Korvel-Landed-Commit: x", "fix: Korvel-Landed-Commit: x", ""},
      {"another prefix's trailer", "Signed-off-by: me", "Signed-off-by: me", ""},
  };
  for (const auto& c : cases) {
    auto r = from_explicit_title(c.title);
    if (c.reason.empty()) {
      ASSERT_TRUE(std::holds_alternative<Subject>(r)) << c.what << ": " << std::get<std::string>(r);
      EXPECT_EQ(std::get<Subject>(r).text(), c.subject) << c.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.what;
      EXPECT_EQ(std::get<std::string>(r), c.reason) << c.what;
    }
  }
}

TEST(ExplicitTitle, TheTrailerPrefixIsTheRepositorysOwn) {
  EXPECT_TRUE(std::holds_alternative<std::string>(from_explicit_title("Acme-Landed-Commit: x", "Acme-")));
  EXPECT_TRUE(std::holds_alternative<Subject>(from_explicit_title("Korvel-Landed-Commit: x", "Acme-")));
}

TEST(Subject, OfLineKeepsTheInvariants) {
  EXPECT_EQ(Subject::of_line("feat: one")->text(), "feat: one");
  for (const std::string& bad : {std::string(), std::string(" feat"), std::string("feat "), std::string("a\nb"),
                                repeat("x", 121)})
    EXPECT_FALSE(Subject::of_line(bad).has_value()) << bad;
}

}  // namespace
}  // namespace korvel::subject
