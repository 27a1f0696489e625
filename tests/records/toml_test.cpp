/*
 * Checks the TOML layer: the layout of parse errors, reading entries in document order, and the
 * limit on nesting. The first tests parse small texts, take values out through the toml_value
 * functions, and attach a position to a reading error afterwards. The last one builds texts on
 * either side of the depth limit and expects one fixed message for those beyond it.
 */
#include <gtest/gtest.h>

#include "records/toml.hpp"

namespace korvel::records {
namespace {

TEST(Toml, ParseErrorBlock) {
  auto r = toml_parse("a = 1\nb = \n");
  ASSERT_FALSE(r.ok());
  std::string d = r.error().display();
  // A search limited to position 0 is a prefix check. The column is left open, since only the line
  // and the quoted source are pinned.
  EXPECT_EQ(d.rfind("TOML parse error at line 2, column ", 0), 0u) << d;
  EXPECT_NE(d.find("\n2 | b = \n"), std::string::npos) << d;
  EXPECT_NE(d.find("^"), std::string::npos);
}

TEST(Toml, DocumentOrderAndValueTexts) {
  std::string text = "zeta = \"z\"\nalpha = 7\nterms = [\"a\", 2]\n[tbl]\nx = 1\n";
  auto r = toml_parse(text);
  ASSERT_TRUE(r.ok());
  // Order follows the text, so zeta comes before alpha; the tree built further down sorts its keys
  // and starts with alpha.
  auto order = toml_entries_in_order(*r);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0].first, "zeta");
  EXPECT_EQ(order[1].first, "alpha");
  EXPECT_EQ(order[3].first, "tbl");
  EXPECT_EQ(*toml_value_any(*order[0].second), "z");
  auto bad = toml_value_any(*order[1].second);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid type: integer `7`, expected a string");
  // The first element is a valid string, so the refusal comes from the second, the integer 2.
  auto seq = toml_value_any_seq(*order[2].second);
  ASSERT_FALSE(seq.ok());
  EXPECT_EQ(seq.error().message, "invalid type: integer `2`, expected a string");
  EXPECT_EQ(toml_value_any(*order[3].second).error().message, "invalid type: map, expected a string");
  // The reading error has no place of its own; the text and the entry's value supply it. In "alpha
  // = 7" the value stands at column 9, so the caret has eight columns before it, after the space
  // that follows the bar.
  TomlError placed = toml_error_at(text, *order[1].second, bad.error());
  EXPECT_EQ(placed.display(),
            "TOML parse error at line 2, column 9\n  |\n2 | alpha = 7\n  |         ^\ninvalid type: integer `7`, expected a string\n");
  auto tree = toml_value_from_any(*r);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->table.begin()->first, "alpha");  // sorted keys
  EXPECT_EQ(tree->table.at("tbl").table.at("x").integer, 1);
  EXPECT_EQ(toml_table_visit_u32().message, "invalid type: map, expected u32");
}

}  // namespace
}  // namespace korvel::records

namespace korvel::records {
namespace {

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Nesting is counted across headers, dotted keys, arrays and inline tables; what only looks
// like nesting (inside strings and comments) is not counted.
TEST(Toml, NestingDepthBound) {
  // The limit lies between 127 and 128 levels. A header of a plus 126 more parts makes 127 and
  // passes, one more part fails. Levels add up across forms: 64 from a header and 63 from dotted
  // keys still pass, and 64 pairs of table and array make 128 and fail. In the multi-line string
  // the five closing quotes are two of content and three that end it, so a scanner that stops
  // early would misread what follows.
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"[a" + times(".a", 126) + "]\nx = 1\n", true},
      {"[a" + times(".a", 127) + "]\nx = 1\n", false},
      {"[a" + times(".a", 63) + "]\n" + times("b.", 63) + "c = 1\n", true},
      {"[a" + times(".a", 63) + "]\n" + times("b.", 64) + "c = [1]\n", false},
      {"x = " + times("[", 127) + times("]", 127) + "\n", true},
      {"x = " + times("{a = [", 64) + times("]}", 64) + "\n", false},
      {"s = \"" + times("[{", 200) + "\"\nt = '" + times("[", 300) + "'\n# " + times("[", 300) + "\n", true},
      {"m = \"\"\"\n" + times("[", 300) + "\n\"\"\"\"\"\nl = '''" + times("{", 300) + "'''\nz = [1979-05-27 07:32:00Z, \"]\"]\n",
       true},
      {"\"q.u.o.t.e\" = 1\n'a.b'." + times("c.", 60) + "d = 1\n", true},
  };
  for (const auto& c : cases) {
    auto r = toml_parse(c.text);
    // Both texts are cut short because the inputs run to hundreds of brackets.
    EXPECT_EQ(r.ok(), c.accepted) << c.text.substr(0, 120) << (r.ok() ? std::string() : r.error().display().substr(0, 300));
    if (!r.ok() && !c.accepted) {
      EXPECT_EQ(r.error().message, "recursion limit exceeded");
    }
  }
}

}  // namespace
}  // namespace korvel::records
