/*
 * Checks how closing references are read from commit messages and how detail lines are joined to a
 * subject. A table feeds messages to closing_references, and lines_of turns the results into plain
 * text for comparison. Both functions work on values alone, so the cases are independent.
 */
#include "publish/closing/references.hpp"

#include <gtest/gtest.h>

namespace korvel::publish::closing {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> messages;
  std::vector<std::string> lines;  // "{keyword} {reference}"
};

std::vector<std::string> lines_of(const std::vector<ClosingReference>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.keyword + " " + r.reference);
  return out;
}

TEST(ClosingReferences, ReadsKeywordsAndTheThreeForms) {
  // Duplicates are judged by reference, ignoring the keyword and letter case, and the first
  // spelling wins. The keyword keeps its form but is recapitalised: FIXED becomes Fixed. A GitHub
  // issue URL shortens to owner/name#number, while another host keeps its URL. A mixed-case host
  // is accepted, yet the URL wholly in capitals yields nothing. A letter, digit or underscore just
  // before a keyword blocks it, even a non-ASCII letter; a symbol such as an arrow does not.
  const std::vector<Case> cases = {
      {"duplicates in one line", {"Fixes #12, closes #12 and Resolves acme/tool#7."}, {"Fixes #12", "Resolves acme/tool#7"}},
      {"github issue url, host in capitals", {"closes HTTPS://GITHUB.COM/acme/tool/issues/9."}, {}},
      {"github issue url", {"closes https://GitHub.COM/acme/tool/issues/9."}, {"Closes acme/tool#9"}},
      {"pull url is no issue", {"closes https://github.com/acme/tool/pull/9"}, {}},
      {"other host keeps the url", {"fixes https://git.example.org/acme/tool/issues/3."},
       {"Fixes https://git.example.org/acme/tool/issues/3"}},
      {"url with an extra part", {"fixes https://github.com/acme/tool/issues/3/x"}, {}},
      {"parenthesis starts a word", {"prefix(fixes #4)"}, {"Fixes #4"}},
      {"inside a word", {"suffixes #4 and unfixed #4"}, {}},
      {"after an underscore or digit", {"x_fixes #4 2fixes #4"}, {}},
      {"after a non-ASCII letter", {"éfixes #4"}, {}},
      {"after a non-ASCII symbol", {"→fixes #4"}, {"Fixes #4"}},
      {"colon then space, trailing bang", {"FIXED: #5!"}, {"Fixed #5"}},
      {"colon alone", {"resolve:#6"}, {"Resolve #6"}},
      {"keyword glued to the reference", {"fixes#6"}, {}},
      {"bare hash", {"fixes #"}, {}},
      {"hash with letters", {"fixes #5a"}, {}},
      {"qualified duplicate differs in case", {"fixes acme/tool#5", "fixes ACME/Tool#5"}, {"Fixes acme/tool#5"}},
      {"owner with a dot is refused", {"fixes ac.me/tool#5"}, {}},
      {"name with dot and underscore", {"Closes acme/my_tool.js#15;"}, {"Closes acme/my_tool.js#15"}},
      {"carriage returns and later lines", {"subject\r\n\r\ncloses #1\r\n", "fix #2"}, {"Closes #1", "Fix #2"}},
      {"non-breaking space counts as white space", {"fixes\u00a0#8"}, {"Fixes #8"}},
      {"no keyword at all", {"feat: add the feature"}, {}},
      {"a failed token keeps scanning", {"fixes bug, fixes #9"}, {"Fixes #9"}},
      {"quote and bracket end a token", {"[fixes #10] \"closes #11\""}, {"Fixes #10", "Closes #11"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines_of(closing_references(c.messages)), c.lines) << c.name;
  }
}

TEST(ClosingReferences, DetailLinesFollowABlankLine) {
  // Without details the subject must come back unchanged, with no blank line after it.
  EXPECT_EQ(with_detail_lines("feat: x", {}), "feat: x");
  EXPECT_EQ(with_detail_lines("feat: x", {"A: 1", "B: 2"}), "feat: x\n\nA: 1\nB: 2");
}

}  // namespace
}  // namespace korvel::publish::closing
