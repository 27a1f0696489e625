/*
 * Tests how KEY=VALUE strings become a sorted label map, how a ready map is checked, and how a map
 * is matched against a filter. Parsing and checking apply the same key rule and stop at the first
 * refusal, in input order for parse_labels and in key order for check_labels.
 */
#include "labels/labels.hpp"

#include <gtest/gtest.h>

namespace korvel::labels {
namespace {

// Turns both outcomes into text, so an input accepted by mistake shows up as a plain mismatch.
std::string refusal(const Result<LabelMap>& r) { return r.ok() ? "<accepted>" : r.error().fmt(); }

TEST(ParseLabels, ReadsPairsIntoAKeyOrderedMap) {
  // The split is at the first equals sign: x=a=b gives key x and value a=b. A carriage return is
  // allowed in a value; a newline is not.
  auto m = parse_labels({"b=2", "a=1", "x=a=b", "k=", "A_b-9=v", "_=cr\rok"});
  ASSERT_TRUE(m.ok()) << m.error().fmt();
  const LabelMap want = {{"A_b-9", "v"}, {"_", "cr\rok"}, {"a", "1"}, {"b", "2"}, {"k", ""}, {"x", "a=b"}};
  EXPECT_EQ(*m, want);
  // Keys sort by byte value, so A comes before _ and _ before a.
  EXPECT_EQ(m->begin()->first, "A_b-9");
  auto none = parse_labels({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A repeated key is refused even when both values are equal.
TEST(ParseLabels, Refusals) {
  const struct {
    std::vector<std::string> in;
    std::string text;
  } cases[] = {
      {{"=v"}, "invalid input: \"\" is not a label key; a key is one or more of A-Z, a-z, 0-9, `_` and `-`"},
      {{"a.b=1"}, "invalid input: \"a.b\" is not a label key; a key is one or more of A-Z, a-z, 0-9, `_` and `-`"},
      {{"a b=1"}, "invalid input: \"a b\" is not a label key; a key is one or more of A-Z, a-z, 0-9, `_` and `-`"},
      {{"caf\xC3\xA9=1"},
       "invalid input: \"caf\xC3\xA9\" is not a label key; a key is one or more of A-Z, a-z, 0-9, `_` and `-`"},
      {{"k=one\ntwo"}, "invalid input: the value of label \"k\" holds a newline; a label's value is one line"},
      {{"k=1", "k=1"}, "invalid input: the label key \"k\" is given twice; a session carries one value per key"},
      {{"k=1", "k=2"}, "invalid input: the label key \"k\" is given twice; a session carries one value per key"},
      {{"novalue"}, "invalid input: \"novalue\" is not a label; a label is spelled KEY=VALUE"},
      {{"tab\there"}, "invalid input: \"tab\\there\" is not a label; a label is spelled KEY=VALUE"},
      // Reading stops at the first refusal.
      {{"ok=1", "bad", "=v"}, "invalid input: \"bad\" is not a label; a label is spelled KEY=VALUE"},
  };
  for (const auto& c : cases) {
    auto r = parse_labels(c.in);
    EXPECT_EQ(refusal(r), c.text);
    if (!r.ok()) {
      EXPECT_EQ(r.error().exit_code(), 2);
    }
  }
}

TEST(CheckLabels, FirstRefusalInKeyOrder) {
  EXPECT_TRUE(check_labels({{"a", "1"}, {"b", ""}}).ok());
  // The key "a b" sorts before z, so the newline in z's value is never reached.
  auto r = check_labels({{"z", "x\ny"}, {"a b", "1"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "\"a b\" is not a label key; a key is one or more of A-Z, a-z, 0-9, `_` and `-`");
  EXPECT_TRUE(check_label("k", "").ok());
}

TEST(MatchesAll, EveryFilterPairMustBePresent) {
  const LabelMap m = {{"env", "ci"}, {"team", "x"}};
  EXPECT_TRUE(matches_all(m, {{"env", "ci"}}));
  EXPECT_FALSE(matches_all(m, {{"env", "CI"}}));
  EXPECT_FALSE(matches_all(m, {{"env", "ci"}, {"other", "1"}}));
  EXPECT_TRUE(matches_all(m, {}));
  EXPECT_TRUE(matches_all({}, {}));
  EXPECT_FALSE(matches_all({}, {{"env", "ci"}}));
}

}  // namespace
}  // namespace korvel::labels
