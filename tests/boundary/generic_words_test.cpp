/*
 * Pins the built-in list of generic words, the set used for lookups and the reader that turns list
 * text into words. The embedded text must equal its source file, and its size, line count and
 * distribution of word lengths are fixed here as well, so an edit to the list also needs new
 * numbers in this test. Lookups compare exact words, so names are normalized and folded first.
 */
#include "boundary/derive/generic_words.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "boundary/normal_form.hpp"
#include "support/fixtures.hpp"

namespace korvel::boundary::derive {
namespace {

// Splits strictly at line feeds. A last line without one is recorded as a failure and left out,
// whereas words_of accepts such a line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    EXPECT_NE(nl, std::string_view::npos) << "every line ends in a line feed";
    if (nl == std::string_view::npos) break;
    lines.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

TEST(GenericWords, TheBuiltInListKeepsEveryRuleOfItsForm) {
  std::string_view text = generic_words_text();
  EXPECT_EQ(text, test_support::read_file(std::string(KORVEL_TEST_DATA_DIR) + "/../../src/boundary/derive/generic_words.txt"));
  EXPECT_EQ(text.size(), 65428u);
  std::vector<std::string> lines = lines_of(text);
  // Four header lines and 8303 words, the same number the set must hold below.
  ASSERT_EQ(lines.size(), 8307u);
  EXPECT_EQ(lines[0], "# korvel generic words, version 1");
  EXPECT_EQ(lines[1], "# One lowercase word per line, sorted. A bare repository or package name on this list is");
  EXPECT_EQ(lines[2], "# matched only as its fully qualified owner/name. Changing the list changes which names");
  EXPECT_EQ(lines[3], "# narrow, so a change to it moves the version above and is stated in docs/contract.md.");
  std::vector<std::string> words(lines.begin() + 4, lines.end());
  std::map<std::size_t, std::size_t> per_length;
  std::string short_words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    ASSERT_FALSE(w.empty());
    for (char c : w) ASSERT_TRUE(c >= 'a' && c <= 'z') << w;
    if (i > 0) {
      ASSERT_LT(words[i - 1], w) << "sorted, without repeats";
    }
    ++per_length[w.size()];
    // Gathers the words of up to three letters, 26 + 50 + 334 = 410 of them, into one string whose
    // start and end are compared below.
    if (w.size() <= 3) short_words += (short_words.empty() ? "" : " ") + w;
  }
  // Maps word length to the number of words; the counts add up to 8303.
  std::map<std::size_t, std::size_t> want = {{1, 26},   {2, 50},   {3, 334}, {4, 814}, {5, 1221}, {6, 1373},
                                             {7, 1478}, {8, 1172}, {9, 816}, {10, 517}, {11, 283}, {12, 134},
                                             {13, 58},  {14, 18},  {15, 7},  {16, 2}};
  EXPECT_EQ(per_length, want);
  const std::string head = "a abi acl act add age ago ah ai aid aim air all am an and ant";
  const std::string tail = "www x xml y yes yet yml you z zen zip";
  EXPECT_EQ(short_words.substr(0, head.size()), head);
  EXPECT_EQ(short_words.substr(short_words.size() - tail.size()), tail);
  const auto& set = generic_words();
  EXPECT_EQ(set.size(), 8303u);
  for (const char* w : {"accept", "acceptable", "accepted", "accepting", "accepts", "abstract", "adapter", "agent",
                        "api", "app", "backend", "bootstrap", "build", "cache", "cli", "client", "config", "core",
                        "dashboard", "data", "database", "demo", "docs", "engine", "example", "framework",
                        "frontend", "gateway", "library", "model", "module", "monorepo", "parser", "platform",
                        "plugin", "repo", "router", "runtime", "sdk", "server", "service", "shared", "storage",
                        "template", "testing", "toolkit", "tools", "ui", "utils", "vcs", "web", "widget", "worker",
                        "workspace", "xml", "yaml", "yml", "zip", "responsibilities", "microcontrollers"})
    EXPECT_TRUE(set.count(w)) << w;
}

TEST(GenericWords, NamesAreTestedInNormalForm) {
  const auto& set = generic_words();
  // The set holds lowercase words only, so API matches after folding. A compound is looked up
  // whole: my-tools is not generic although tools is.
  struct Case {
    std::string name;
    bool generic;
  } cases[] = {{"core", true},     {"Tools", true},     {"API", true},       {"gizmo", false}, {"acme", false},
               {"tools2", false},  {"my-tools", false}, {"my_tools", false}, {"CORE", true}};
  for (const auto& c : cases) EXPECT_EQ(set.count(normalize_and_fold(c.name)) == 1, c.generic) << c.name;
}

TEST(GenericWords, ListTextReading) {
  // Carriage returns and surrounding spaces are trimmed, blank and # lines are skipped, the
  // repeated alpha merges, and gamma counts without a line feed. The set holds views, so the text
  // must outlive it, as a string literal does.
  auto set = words_of("# header\r\n\n  alpha  \r\nbeta\n#beta2\nalpha\ngamma");
  EXPECT_EQ(set, (std::unordered_set<std::string_view>{"alpha", "beta", "gamma"}));
}

}  // namespace
}  // namespace korvel::boundary::derive
