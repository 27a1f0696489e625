/*
 * Checks three parts of the YAML reader: merge keys, binary scalars, and the limit on how far
 * aliases may expand. Merging is off unless the limits ask for it, so most merge cases pass the
 * limits from merging, and keys flattens a mapping into strings to compare content and order
 * together. The last test builds small texts with huge expansions and requires the same refusal,
 * quickly, with merging on and off.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "records/yaml.hpp"

namespace korvel::records {
namespace {

YamlLimits merging() {
  YamlLimits l;
  l.merge_keys = true;
  return l;
}

// Keeps the entry order and shows a value that is not a scalar as "…", so an expected list pins
// where merged entries land as well as their values.
std::vector<std::string> keys(const YamlNode& map) {
  std::vector<std::string> out;
  for (const auto& e : map.entries) out.push_back(e.key.text + "=" + (e.value.is_scalar() ? e.value.text : "…"));
  return out;
}

TEST(YamlMergeKeys, LayEntriesInPlaceAndOwnKeysWin) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // Merged entries take the place of the << key: {z: 0, <<: *a} gives z and then x. An own key
  // beats a merged one even when it is written later, so y stays 3 and appears once.
  const std::vector<Case> cases = {
      {"a: &a {x: 1, y: 2}\nm: {<<: *a, y: 3}\n", {"x=1", "y=3"}},
      {"a: &a {x: 1}\nm: {z: 0, <<: *a}\n", {"z=0", "x=1"}},
      // Among several merged mappings the earlier one wins.
      {"a: &a {x: 1}\nb: &b {x: 2, w: 9}\nm: {<<: [*a, *b]}\n", {"x=1", "w=9"}},
      // A merged mapping that merges in turn.
      {"a: &a {x: 1}\nb: &b {<<: *a, v: 5}\nm: {<<: *b}\n", {"x=1", "v=5"}},
      {"m: {<<: {k: inline}}\n", {"k=inline"}},
      // Quoted "<<" is an ordinary key.
      {"m: {'<<': {k: 1}}\n", {"<<=…"}},
  };
  for (const auto& c : cases) {
    auto doc = parse_yaml(c.text, merging());
    ASSERT_TRUE(doc.ok()) << c.text << ": " << doc.error().display();
    EXPECT_EQ(keys(*doc->find("m")), c.want) << c.text;
  }
}

TEST(YamlMergeKeys, OffByDefaultAndRefusedWhenNotMappings) {
  auto plain = parse_yaml("a: &a {x: 1}\nm: {<<: *a}\n");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->find("m")->entries.at(0).key.text, "<<");
  // The binary case is refused because such a scalar becomes a sequence of integers, and none of
  // those is a mapping.
  for (std::string text : {"m: {<<: 1}\n", "m: {<<: [1]}\n", "m: {<<: !!binary QUI=}\n"}) {
    auto r = parse_yaml(text, merging());
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().message.find("for merging"), std::string::npos) << r.error().display();
    EXPECT_TRUE(r.error().has_position());
  }
}

// Each byte becomes an integer item and the node keeps its binary tag. Line breaks inside the
// block form are skipped, so a and b both give 65 and 66. Empty text gives an empty sequence, not
// null.
TEST(YamlBinary, DecodesToOneIntegerPerByte) {
  auto doc = parse_yaml("a: !!binary QUI=\nb: !!binary |\n  QU\n  I=\nc: !!binary ''\n");
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  for (const char* key : {"a", "b"}) {
    const YamlNode& n = *doc->find(key);
    ASSERT_TRUE(n.is_sequence()) << key;
    EXPECT_EQ(n.tag, kYamlBinaryTag);
    ASSERT_EQ(n.items.size(), 2u);
    EXPECT_EQ(yaml_found(n.items[0]), "integer `65`");
    EXPECT_EQ(yaml_read_u32(n.items[1]).value(), 66u);
  }
  EXPECT_TRUE(doc->find("c")->is_sequence());
  EXPECT_TRUE(doc->find("c")->items.empty());
  auto bad = parse_yaml("a: !!binary 'not base64!'\n");
  ASSERT_FALSE(bad.ok());
  // Column 4 is where the tag begins, not where the faulty text does.
  EXPECT_EQ(bad.error().display(), "invalid base64 in a binary scalar at line 1, column 4");
}

// A few hundred bytes that would expand past any memory: aliases nested ten deep, through
// merge keys and sequences, and a long scalar repeated. Each read must stop at the limit, fast.
TEST(YamlHostileInput, ExpansionStopsAtTheLimitFast) {
  std::string laughs = "a: &a {l0: lol, l1: lol, l2: lol, l3: lol, l4: lol, l5: lol, l6: lol, l7: lol, l8: lol}\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'k'; ++c) {
    // Each step holds nine aliases to the mapping before it and merges that mapping too, so ten
    // steps multiply the content by about 9^10, some 3.5 billion. The list key differs at each
    // step, so merged lists pile up instead of replacing one another.
    laughs += std::string(1, c) + ": &" + c + " {<<: *" + prev + ", m" + c + ": [";
    for (int i = 0; i < 9; ++i) laughs += std::string(i ? ", *" : "*") + prev;
    laughs += "]}\n";
    prev = c;
  }
  // Few nodes but many characters: 8000 aliases to a 4096-character scalar come to about 32.8
  // million, so a limit that counted nodes alone could miss it.
  std::string wide = "s: &s '" + std::string(4096, 'x') + "'\nl: [";
  for (int i = 0; i < 8000; ++i) wide += i ? ", *s" : "*s";
  wide += "]\n";
  std::string nested_anchors;
  // No alias appears here, yet it must be refused as well: each of the 100 nested anchors encloses
  // all 3000 scalars, and one copy per anchor would make 300000.
  for (int i = 0; i < 100; ++i) nested_anchors += "&n" + std::to_string(i) + " [";
  for (int i = 0; i < 3000; ++i) nested_anchors += i ? ", x" : "x";
  nested_anchors += std::string(100, ']') + "\n";
  for (const std::string* text : {&laughs, &wide, &nested_anchors}) {
    for (bool merge : {false, true}) {
      YamlLimits limits;
      limits.merge_keys = merge;
      auto start = std::chrono::steady_clock::now();
      auto r = parse_yaml(*text, limits);
      auto spent = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(r.ok()) << text->substr(0, 60);
      EXPECT_EQ(r.error().message, "repetition limit exceeded");
      // The time bound catches a reader that does the expansion first and refuses only afterwards.
      EXPECT_LT(spent, std::chrono::seconds(5));
    }
  }
}

}  // namespace
}  // namespace korvel::records
