/*
 * Feeds short literal documents to the YAML parser, the typed readers, the record mapping reader
 * and the block-style writer, and pins what they return. A parsed document is a tree walked with
 * find, and its nodes carry the line, column, style and tag that the readers and messages draw on.
 * Many error texts are compared whole, so their wording, quoting and position suffix are fixed
 * here. The writer test closes the loop by parsing what was written.
 */
#include <gtest/gtest.h>

#include "records/yaml.hpp"

namespace korvel::records {
namespace {

// Only core schema words change type: yes and on stay strings, although YAML 1.1 reads them as
// booleans. Quotes force a string, so 'null' is not null and "true" is not a boolean.
TEST(YamlReader, ScalarsFollowTheCoreSchema) {
  auto doc = parse_yaml("a: yes\nb: on\nc: true\nd: ~\ne:\nf: NULL\ng: 'null'\nh: 12\ni: 1.5\nj: -.INF\nk: \"true\"\n");
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  EXPECT_EQ(yaml_found(*doc->find("a")), "string \"yes\"");
  EXPECT_EQ(yaml_found(*doc->find("b")), "string \"on\"");
  EXPECT_EQ(yaml_found(*doc->find("c")), "boolean `true`");
  EXPECT_TRUE(doc->find("d")->is_null());
  EXPECT_TRUE(doc->find("e")->is_null());
  EXPECT_TRUE(doc->find("f")->is_null());
  EXPECT_FALSE(doc->find("g")->is_null());
  EXPECT_EQ(yaml_found(*doc->find("h")), "integer `12`");
  EXPECT_EQ(yaml_found(*doc->find("i")), "floating point `1.5`");
  EXPECT_EQ(yaml_found(*doc->find("j")), "floating point `-inf`");
  EXPECT_EQ(yaml_found(*doc->find("k")), "string \"true\"");
  EXPECT_FALSE(yaml_read_bool(*doc->find("a")).ok());
  // Columns count from 1 and point at the value, not the key: in `a: yes` the y is the fourth
  // character.
  EXPECT_EQ(yaml_read_bool(*doc->find("a")).error().display(),
            "invalid type: string \"yes\", expected a boolean at line 1, column 4");
}

TEST(YamlReader, PositionsTagsAndStyles) {
  auto doc = parse_yaml("x:\n  - !private a\n  - 'q'\n");
  ASSERT_TRUE(doc.ok());
  const YamlNode& seq = *doc->find("x");
  ASSERT_TRUE(seq.is_sequence());
  EXPECT_EQ(seq.items[0].local_tag(), "private");
  EXPECT_EQ(seq.items[0].line, 2u);
  // A tagged node starts at its tag: after two spaces, the dash and a space, !private begins in
  // column 5.
  EXPECT_EQ(seq.items[0].column, 5u);
  EXPECT_EQ(seq.items[1].style, ScalarStyle::SingleQuoted);
}

TEST(YamlReader, RefusesMalformedAndMultipleDocuments) {
  auto bad = parse_yaml("a: [1, 2\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().display().find(" at line "), std::string::npos);
  auto two = parse_yaml("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().message, "deserializing from YAML containing more than one document is not supported");
  // Empty input is not an error but a null document, so callers must be ready for a null root.
  auto empty = parse_yaml("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->is_null());
}

TEST(YamlReader, AliasesExpandWithinLimits) {
  auto doc = parse_yaml("base: &b {x: 1}\nuse: *b\n");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->find("use")->find("x")->text, "1");
  // Each of the nine keys b to j holds ten aliases to the key before it. Ten scalars in a become
  // 100 in b and 10^10 in j, so the limit has to stop the expansion itself; the input text is
  // small.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  auto r = parse_yaml(bomb);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "repetition limit exceeded");
  // The brackets are also never closed, but the depth limit must be reported before the parser
  // reaches the end of the input.
  std::string deep(1000, '[');
  auto d = parse_yaml(deep);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message, "recursion limit exceeded");
}

TEST(YamlRecords, KeyMatchingTexts) {
  YamlRecordSpec checks{"struct Checks", {"wait_seconds"}, true, {}};
  auto doc = parse_yaml("wait_second: 5\n");
  ASSERT_TRUE(doc.ok());
  // The callback accepts every field, so the errors in this test come from the checks of
  // read_mapping itself.
  auto st = read_mapping(*doc, checks, [](std::size_t, const YamlNode&) { return YamlStatus(); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "unknown field `wait_second`, expected one of wait_seconds at line 1, column 1");

  // With the flag false the unknown key hots is passed over, and the absent required match is what
  // gets reported.
  YamlRecordSpec rule{"struct Rule", {"match", "publication"}, false, {"match"}};
  auto r2 = parse_yaml("publication: x\nhots: y\n");
  ASSERT_TRUE(r2.ok());
  auto st2 = read_mapping(*r2, rule, [](std::size_t, const YamlNode&) { return YamlStatus(); });
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error().display(), "missing field `match` at line 1, column 1");

  auto r3 = parse_yaml("match: {}\nmatch: {}\n");
  ASSERT_TRUE(r3.ok());
  auto st3 = read_mapping(*r3, rule, [](std::size_t, const YamlNode&) { return YamlStatus(); });
  // The position is that of the second key, not the first.
  EXPECT_EQ(st3.error().display(), "duplicate field `match` at line 2, column 1");

  auto r4 = parse_yaml("[1]");
  ASSERT_TRUE(r4.ok());
  auto st4 = read_mapping(*r4, rule, [](std::size_t, const YamlNode&) { return YamlStatus(); });
  EXPECT_EQ(st4.error().display(), "invalid type: sequence, expected struct Rule at line 1, column 1");
}

TEST(YamlRecords, Integers) {
  auto doc = parse_yaml("a: -1\nb: 4294967296\nc: '5'\nd: 5\n");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(yaml_read_u32(*doc->find("a")).error().message, "invalid value: integer `-1`, expected u32");
  // 4294967296 is 2^32, one more than a u32 holds. A number out of range is an invalid value,
  // while the quoted '5' is an invalid type.
  EXPECT_EQ(yaml_read_u32(*doc->find("b")).error().message, "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(yaml_read_u32(*doc->find("c")).error().message, "invalid type: string \"5\", expected u32");
  EXPECT_EQ(*yaml_read_u32(*doc->find("d")), 5u);
}

TEST(YamlWriter, BlockStyleAndQuotingRoundTrip) {
  YamlWriter w;
  ASSERT_TRUE(w.begin_mapping().ok());
  (void)w.plain("version");
  (void)w.number(std::uint64_t{1});
  (void)w.plain("a");
  (void)w.string("true");
  (void)w.plain("b");
  (void)w.string("yes");
  (void)w.plain("c");
  (void)w.string("plain text");
  (void)w.plain("d");
  (void)w.begin_mapping();
  (void)w.end_mapping();
  (void)w.plain("e");
  (void)w.begin_mapping();
  (void)w.plain("wait_seconds");
  (void)w.number(600.0);
  (void)w.end_mapping();
  (void)w.plain("f");
  (void)w.string("");
  (void)w.end_mapping();
  auto out = w.finish();
  ASSERT_TRUE(out.ok());
  // The writer quotes yes although this parser would read it as a string anyway. 600.0 keeps its
  // decimal so that it reads back as floating point, and an empty mapping stays on its key's line
  // as {}.
  EXPECT_EQ(*out, "version: 1\na: 'true'\nb: 'yes'\nc: plain text\nd: {}\ne:\n  wait_seconds: 600.0\nf: ''\n");
  auto back = parse_yaml(*out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->find("a")->text, "true");
  EXPECT_EQ(yaml_found(*back->find("a")), "string \"true\"");
  EXPECT_EQ(*yaml_read_f64(*back->find("e")->find("wait_seconds")), 600.0);
}

}  // namespace
}  // namespace korvel::records
