/*
 * Pins how tagged JSON values are read into variants, and the exact text of each refusal. Small
 * helpers parse a text and pass the value to one reader: retirement proofs and stored baselines
 * carry their tag inside an object or at the head of an array, while asking states and phases are
 * a bare string or an object with a single key. Helpers differ in whether duplicates survive
 * parsing and whether the reader gets the source text, which decides if a refusal carries a
 * position. Some cases also write values back and compare the result.
 */
#include <gtest/gtest.h>

#include "records/tagged.hpp"

namespace korvel::records {
namespace {

// Keeps duplicate members and gives the reader the source text, so a repeated key is refused and
// its position can be named.
JsonResult<RetirementProof> proof_from_text(std::string_view text) {
  ParseOptions keep;
  keep.keep_duplicates = true;
  auto v = parse_json(text, keep);
  if (!v) return std::move(v).error();
  return read_retirement_proof(*v, ReadCtx(text));
}

// Reads from the value alone: the parser has already reduced duplicates to the last one, and the
// reader has no text from which to work out a position.
JsonResult<RetirementProof> proof_from_value(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::move(v).error();
  return read_retirement_proof(*v);
}

// In an object the tag may stand before or after the other members, and members the variant does
// not know are ignored. In an array the tag comes first and the fields follow in a fixed order,
// here change_url and then head.
TEST(RetirementProofs, ReadVariantsWhereverTheTagStands) {
  auto a = proof_from_value(R"({"commit":"abc","kind":"recorded-landing"})");
  ASSERT_TRUE(a.ok()) << a.error().display();
  EXPECT_EQ(std::get<RecordedLanding>(*a).commit, "abc");
  auto b = proof_from_value(R"({"kind":"recorded-landing","commit":"abc","note":[1,2]})");
  ASSERT_TRUE(b.ok());
  auto c = proof_from_value(R"(["merged-change-request","https://github.com/o/n/pull/3","0a1b"])");
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(std::get<MergedChangeRequest>(*c).head, "0a1b");
  EXPECT_EQ(std::get<MergedChangeRequest>(*c).change_url, "https://github.com/o/n/pull/3");
  // The parser drops the first base_commit before the reader sees the object, so this succeeds
  // with "b"; the same repetition is refused when read through proof_from_text.
  auto d = proof_from_value(R"({"kind":"content-identical","base_commit":"a","base_commit":"b"})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(std::get<ContentIdentical>(*d).base_commit, "b");
}

TEST(RetirementProofs, RefusalTexts) {
  // Array lengths leave out the tag: ["content-identical"] has length 0 and
  // ["recorded-landing","a","b"] has length 2. Too few elements name the variant, too many do not.
  // An object or array without a tag reports the missing `kind`, whereas a string or number is
  // refused as the wrong type altogether.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"merged-change-request"})", "missing field `change_url`"},
      {R"({"kind":"merged-change-request","change_url":"https://x.org/1"})", "missing field `head`"},
      {R"(["content-identical"])", "invalid length 0, expected struct variant RetirementProof::ContentIdentical with 1 element"},
      {R"(["recorded-landing","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["merged-change-request","https://x.org/1"])",
       "invalid length 1, expected struct variant RetirementProof::MergedChangeRequest with 2 elements"},
      {R"(["merged-change-request","https://x.org/1","h","z"])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"recorded-landing","commit":7})", "invalid type: integer `7`, expected a string"},
      {R"({"kind":"recorded-landing","commit":null})", "invalid type: null, expected a string"},
      {R"({"kind":"merged-change-request","change_url":"not a url","head":"h"})",
       "relative URL without a base: \"not a url\""},
      {R"({"kind":"merged-change-request","change_url":5,"head":"h"})",
       "invalid type: integer `5`, expected a string representing an URL"},
      {R"({"kind":"landed"})",
       "unknown variant `landed`, expected one of `merged-change-request`, `recorded-landing`, `content-identical`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"commit":"abc"})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"("abc")", "invalid type: string \"abc\", expected internally tagged enum RetirementProof"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum RetirementProof"},
  };
  for (const auto& [text, message] : cases) {
    auto r = proof_from_value(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display(), message) << text;  // parsed values: no position
  }
  // Column 63 is the closing quote of the second "base_commit", counting the spaces after the
  // colons and commas.
  auto dup = proof_from_text(R"({"kind": "content-identical", "base_commit": "a", "base_commit": "b"})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().display(), "duplicate field `base_commit` at line 1 column 63");
  // A repeated tag is refused even when both copies agree. Only the message is compared, so the
  // position is left open.
  auto tag2 = proof_from_text(R"({"kind":"recorded-landing","kind":"recorded-landing","commit":"a"})");
  ASSERT_FALSE(tag2.ok());
  EXPECT_EQ(tag2.error().message, "duplicate field `kind`");
}

TEST(RetirementProofs, RoundTripThroughTheWriter) {
  // One value of each variant, so that a new variant needs a row here to be covered. Reading back
  // through proof_from_text means a writer that put out a member twice would fail as well.
  for (const RetirementProof& p : std::vector<RetirementProof>{MergedChangeRequest{"https://h/o/n/pull/1", "h"},
                                                               RecordedLanding{"c"}, ContentIdentical{"b"}}) {
    JsonWriter w;
    retirement_proof_to_json(w, p);
    auto back = proof_from_text(w.buffer());
    ASSERT_TRUE(back.ok()) << w.buffer();
    EXPECT_EQ(*back, p);
  }
}

// The reader gets an empty context, so positions in the expected texts below come from parse_json
// itself, when the text is not valid JSON.
JsonResult<AskingState<OpenAnswer>> asking(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::move(v).error();
  return read_asking_state<OpenAnswer>(*v, ReadCtx());
}

// A variant without a payload may be a bare string or a key with null, so "failed" and
// {"failed":null} read alike. One with a payload must use the object form, which is why a bare
// "answered" is refused. The object must hold exactly one key: both {} and a second key give
// "expected value".
TEST(AskingStates, FormsAndRefusals) {
  EXPECT_EQ(asking(R"("failed")")->state, AskingVariant::Failed);
  EXPECT_EQ(asking(R"({"failed":null})")->state, AskingVariant::Failed);
  EXPECT_EQ(asking(R"("not-asked")")->state, AskingVariant::NotAsked);
  auto ans = asking(R"({"answered":"not-open"})");
  ASSERT_TRUE(ans.ok());
  EXPECT_EQ(ans->answer, OpenAnswer::NotOpen);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"failed":1})", "invalid type: integer `1`, expected unit"},
      {R"("answered")", "invalid type: unit variant, expected newtype variant"},
      {R"({})", "expected value"},
      {R"({"Failed":null})", "unknown variant `Failed`, expected one of `not-asked`, `answered`, `failed`"},
      {R"({"failed" null})", "expected `:` at line 1 column 11"},
      {R"({"failed":null,"x":1})", "expected value"},
      {R"(5)", "expected value"},
      {R"({"failed":)", "EOF while parsing a value at line 1 column 10"},
  };
  for (const auto& [text, message] : cases) {
    auto r = asking(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display(), message) << text;
  }
  // The input is compact and writes the payload-free state as a bare string, because the same text
  // is expected back from to_json below.
  auto merged = from_json_text<HostAnswer>(R"({"merged":{"answered":{"commit":"c","head":"h"}},"open":"failed"})");
  ASSERT_TRUE(merged.ok()) << merged.error().display();
  EXPECT_EQ(merged->merged.answer->value().commit, "c");
  // Answered with null is still an answer: the outer optional is filled and the inner one is
  // empty, which keeps it distinct from a state that has no answer.
  auto none = from_json_text<HostAnswer>(R"({"merged":{"answered":null},"open":{"answered":"open"}})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->merged.answer->has_value());
  auto text = to_json(*merged);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"merged":{"answered":{"commit":"c","head":"h"}},"open":"failed"})");
}

JsonResult<StoredBaseline> baseline(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::move(v).error();
  return read_stored_baseline(*v);
}

TEST(StoredBaselines, Forms) {
  EXPECT_EQ(std::get<BaselineAt>(*baseline(R"({"state":"at","version":"1.4.0"})")).version, "1.4.0");
  EXPECT_EQ(std::get<BaselineAt>(*baseline(R"({"version":"1.4.0","state":"at","note":1})")).version, "1.4.0");
  // An object may carry members that no-release has no use for, but an array may not:
  // ["no-release",1] is among the refusals below.
  EXPECT_TRUE(std::holds_alternative<BaselineNoRelease>(*baseline(R"({"state":"no-release","version":"1.0.0"})")));
  EXPECT_TRUE(std::holds_alternative<BaselineNoRelease>(*baseline(R"(["no-release"])")));
  EXPECT_EQ(std::get<BaselineAt>(*baseline(R"(["at","2.0.0"])")).version, "2.0.0");
  auto u = baseline(R"(["unestablished","probe failed","2026-01-02T03:04:05.000Z"])");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(std::get<BaselineUnestablished>(*u).attempted_at, "2026-01-02T03:04:05.000Z");
  // Missing fields are reported in declaration order, so with both absent `reason` is named before
  // `attempted_at`. As with proofs, array lengths do not count the tag.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(["no-release",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["at"])", "invalid length 0, expected struct variant StoredBaseline::At with 1 element"},
      {R"(["at","1","2"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"state":"unestablished"})", "missing field `reason`"},
      {R"({"state":"unestablished","reason":"x"})", "missing field `attempted_at`"},
      {R"({"state":"at"})", "missing field `version`"},
      {R"({"version":"1"})", "missing field `state`"},
      {R"([])", "missing field `state`"},
      {R"({"state":"released"})", "unknown variant `released`, expected one of `at`, `no-release`, `unestablished`"},
      {R"({"state":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"("at")", "invalid type: string \"at\", expected internally tagged enum StoredBaseline"},
      {R"(null)", "invalid type: null, expected internally tagged enum StoredBaseline"},
      {R"({"state":"at","version":3})", "invalid type: integer `3`, expected a string"},
  };
  for (const auto& [text, message] : cases) {
    auto r = baseline(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display(), message) << text;
  }
}

// Entries are read one per call, so the broken "t2" does not prevent "t1" from being delivered and
// fails only when its turn comes. Within an entry the keys are sorted: "a" comes first although
// "b" is written first. The end is a successful result holding no entry, which a caller must tell
// apart from an error.
TEST(StoredBaselines, BaselinesMembers) {
  auto v = parse_json(R"({"t1":{"b":{"state":"no-release"},"a":{"state":"at","version":"1"}},"t2":[]})");
  ASSERT_TRUE(v.ok());
  BaselinesReader r(*v);
  auto first = next_baselines_entry(r);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->first, "t1");
  EXPECT_EQ((*first)->second.begin()->first, "a");
  auto second = next_baselines_entry(r);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "invalid type: sequence, expected a map");
  auto v2 = parse_json(R"({})");
  BaselinesReader r2(*v2);
  EXPECT_FALSE(next_baselines_entry(r2)->has_value());
}

TEST(Phases, FromParsedValues) {
  // The result wraps an optional, hence the double dereference below: JSON null succeeds with no
  // phase, while an unknown phase is an error.
  auto phase = [](std::string_view t) {
    auto v = parse_json(t);
    return phase_from_json_value(*v);
  };
  EXPECT_FALSE(phase("null")->has_value());
  EXPECT_EQ(**phase(R"("review")"), Phase::Review);
  EXPECT_EQ(**phase(R"({"review":null})"), Phase::Review);
  EXPECT_EQ(phase(R"({"review":1})").error().message, "invalid type: integer `1`, expected unit");
  // Two keys and no keys give the same message, since a phase written as a map must have exactly
  // one.
  EXPECT_EQ(phase(R"({"review":null,"release":null})").error().message, "invalid value: map, expected map with a single key");
  EXPECT_EQ(phase(R"({})").error().message, "invalid value: map, expected map with a single key");
  EXPECT_EQ(phase(R"("Review")").error().message,
            "unknown variant `Review`, expected one of `development`, `integrate`, `review`, `release`");
  EXPECT_EQ(phase("2").error().message, "invalid type: integer `2`, expected string or map");
  // The byte is named by its decimal value, 0x41 being 65.
  EXPECT_EQ(matcher_from_binary_byte(0x41).message, "invalid type: integer `65`, expected a map");
}

}  // namespace
}  // namespace korvel::records
