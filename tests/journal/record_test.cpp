/*
 * Checks the one-line JSON form of a journal envelope in both directions. The writer is held to
 * exact bytes, with a fixed key order, while the reader takes keys in any order and reads absent
 * labels, payload and artifacts as empty. Writer tests start from sample(), change a few fields
 * and pass the envelope through line_of(); reader tests feed hand-written JSON to read_record().
 */
#include "journal/journal_record.hpp"

#include <gtest/gtest.h>

namespace korvel::journal {
namespace {

Envelope sample() {
  Envelope e;
  e.ts = "2026-01-02T03:04:05.678Z";
  e.stream = "s-0123456789ab";
  e.seq = 7;
  e.source = "vcs";
  e.kind = "push";
  return e;
}

std::string line_of(const Envelope& e) {
  auto r = write_journal_record(e);
  // EXPECT is used because gtest's fatal ASSERT macros need a function returning void. A failed
  // write yields an empty string, so the caller's comparison fails as well.
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

// Empty containers are written as {} and [], but an unset phase drops its key instead of writing
// null. The closing newline belongs to the record.
TEST(RecordWriter, EmptyPartsAreWrittenAndNoPhaseKey) {
  EXPECT_EQ(line_of(sample()),
            "{\"v\":1,\"ts\":\"2026-01-02T03:04:05.678Z\",\"stream\":\"s-0123456789ab\",\"seq\":7,\"source\":\"vcs\","
            "\"kind\":\"push\",\"labels\":{},\"payload\":{},\"artifacts\":[]}\n");
}

TEST(RecordWriter, OrderOfLabelsPayloadAndArtifacts) {
  Envelope e = sample();
  e.phase = Phase::Review;
  // Set before run_id but written after it: fixed labels follow their own order, with extras
  // behind them. Payload keys keep insertion order instead, so commit stays ahead of branches,
  // which sorting would reverse.
  e.labels.round = 2;
  e.labels.run_id = "r1";
  e.labels.set_extra("session", Value("s-0123456789ab"));
  e.labels.set_extra("significance", Value("progress"));
  e.payload.set("base", Value("main"));
  e.payload.set("commit", Value("abc"));
  // The newline and the quotes must come out escaped, because a raw newline would split the record
  // over two lines.
  e.payload.set("branches", Value(records::Array{Value("a"), Value("b\n\"c\"")}));
  e.artifacts.push_back({"a-000000000001", "log", 12});
  EXPECT_EQ(line_of(e),
            "{\"v\":1,\"ts\":\"2026-01-02T03:04:05.678Z\",\"stream\":\"s-0123456789ab\",\"seq\":7,\"source\":\"vcs\","
            "\"kind\":\"push\",\"phase\":\"review\",\"labels\":{\"run_id\":\"r1\",\"round\":2,\"session\":\"s-"
            "0123456789ab\",\"significance\":\"progress\"},\"payload\":{\"base\":\"main\",\"commit\":\"abc\","
            "\"branches\":[\"a\",\"b\\n\\\"c\\\"\"]},\"artifacts\":[{\"id\":\"a-000000000001\",\"kind\":\"log\","
            "\"bytes\":12}]}\n");
}

TEST(RecordWriter, RoundTrip) {
  Envelope e = sample();
  e.phase = Phase::Release;
  e.labels.persona = "p";
  e.labels.set_extra("identity", Value("github.com/o/r"));
  e.payload.set("n", Value(5));
  e.payload.set("nested", Value(records::Object{{"x", Value(1.5)}}));
  e.artifacts.push_back({"a-1", "diff", 0});
  // The reader gets the writer's output with its newline still attached, so it must tolerate
  // trailing whitespace.
  auto back = read_record(line_of(e));
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, e);
}

TEST(RecordReader, AcceptedForms) {
  // Keys in another order, optional parts absent, a trailing carriage return, a repeated key.
  auto r = read_record(
      "  {\"seq\":3,\"kind\":\"fetch\",\"source\":\"vcs\",\"stream\":\"x\",\"ts\":\"t\",\"v\":1,\"v\":2}\r");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->seq, 3u);
  // The last of several values for one key wins: v is 1, then 2.
  EXPECT_EQ(r->v, 2u);
  EXPECT_TRUE(r->labels == Labels{});
  EXPECT_TRUE(r->payload.is_object() && r->payload.as_object().empty());
  EXPECT_TRUE(r->artifacts.empty());
  EXPECT_FALSE(r->phase.has_value());

  auto nullphase = read_record(R"({"v":1,"ts":"t","stream":"x","seq":1,"source":"vcs","kind":"k","phase":null})");
  ASSERT_TRUE(nullphase.ok());
  EXPECT_FALSE(nullphase->phase.has_value());

  // A phase may also come as a map with the name as its key and null as the value.
  auto tagged = read_record(R"({"v":1,"ts":"t","stream":"x","seq":1,"source":"vcs","kind":"k","phase":{"review":null}})");
  ASSERT_TRUE(tagged.ok());
  EXPECT_EQ(tagged->phase, Phase::Review);

  // round is a known label and lands in its typed field. team is not, so it is kept as an extra,
  // and its 5 stays a number.
  auto labels =
      read_record(R"({"v":1,"ts":"t","stream":"x","seq":1,"source":"vcs","kind":"k","labels":{"round":2,"team":5}})");
  ASSERT_TRUE(labels.ok());
  EXPECT_EQ(labels->labels.round, 2u);
  ASSERT_NE(labels->labels.find_extra("team"), nullptr);
  EXPECT_EQ(*labels->labels.find_extra("team"), Value(5));

  // An artifact may be written as an array, read by position as id, kind and bytes.
  auto arr = read_record(R"({"v":1,"ts":"t","stream":"x","seq":1,"source":"vcs","kind":"k","artifacts":[["a","log",3]]})");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->artifacts.at(0), (ArtifactRef{"a", "log", 3}));
}

TEST(RecordReader, Refusals) {
  // Left without seq and without the closing brace, so each row can append the part under test.
  // Closing it at once gives the missing-field case. Null is accepted for phase but refused for
  // payload and artifacts. The row with v 5000000000 exceeds the u32 maximum of 4294967295 and is
  // refused for that, before its absent fields are noticed.
  const std::string head = R"({"v":1,"ts":"t","stream":"x","source":"vcs","kind":"k")";
  struct Case {
    std::string text;
    std::string starts;
  } cases[] = {
      {head + "}", "missing field `seq`"},
      {head + R"(,"seq":-1})", "seq: invalid value: integer `-1`, expected u64"},
      {head + R"(,"seq":1.5})", "seq: invalid type: floating point `1.5`, expected u64"},
      {head + R"(,"seq":1,"note":1})", "unknown field `note`, expected `phase`"},
      {head + R"(,"seq":1,"phase":"Review"})",
       "unknown variant `Review`, expected one of `development`, `integrate`, `review`, `release`"},
      {head + R"(,"seq":1,"labels":{"round":"2"}})", "labels: invalid type: string \"2\", expected u64"},
      {head + R"(,"seq":1,"labels":[]})", "labels: invalid type: sequence, expected struct Labels"},
      {head + R"(,"seq":1,"payload":null})", "payload: invalid type: null, expected a map"},
      {head + R"(,"seq":1,"artifacts":null})", "artifacts: invalid type: null, expected a sequence"},
      {head + R"(,"seq":1,"artifacts":[{"id":"a","kind":"log"}]})", "artifacts: missing field `bytes`"},
      {head + R"(,"seq":1,"artifacts":[{"id":"a","kind":"log","bytes":1,"x":2}]})",
       "artifacts: unknown field `x`, expected one of `id`, `kind`, `bytes`"},
      {head + R"(,"seq":1,"artifacts":[["a","log"]]})",
       "artifacts: invalid length 2, expected struct ArtifactRef with 3 elements"},
      {head + R"(,"seq":1,"phase":2})", "invalid type: integer `2`, expected string or map"},
      {R"({"v":5000000000,"ts":"t"})", "v: invalid value: integer `5000000000`, expected u32"},
      {"[1]", "invalid type: sequence, expected struct Envelope"},
      {head + R"(,"seq":1} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_record(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Searching from position 0 can match only at the start, so a row need not spell out the whole
    // message.
    EXPECT_EQ(r.error().message.rfind(c.starts, 0), 0u) << c.text << "\n  got: " << r.error().display();
  }
  EXPECT_FALSE(read_record("").ok());
  EXPECT_FALSE(read_record("not json").ok());
}

// The extra takes over the fixed label's key, so node appears once in the JSON, with the later
// value.
TEST(Labels, ExtraReplacesFixedKeyInPlace) {
  Labels l;
  l.node = "n";
  l.set_extra("node", Value("m"));
  EXPECT_EQ(records::to_compact(labels_to_json(l)), R"({"node":"m"})");
}

}  // namespace
}  // namespace korvel::journal
