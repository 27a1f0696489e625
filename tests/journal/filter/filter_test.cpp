/*
 * Checks how an event filter is read, verified and applied. Text in JSON or YAML is turned into a
 * filter by `read_filter`, which refuses unknown, repeated or wrongly typed fields. `check_filter`
 * is a second step that refuses filters which read well but make no sense, and `admits` then
 * decides on single events from source, kind, phase and labels. `load_filter_spec` sits in front
 * and takes either the filter text itself or the path of a file holding it.
 */
#include "journal/filter/filter.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace korvel::journal::filter {
namespace {

// For texts that must be readable. On failure it records the error and returns a default filter so
// the test can go on; that filter restricts nothing, so later checks that expect an event to be
// admitted may still pass.
Filter parse(std::string_view text) {
  auto f = read_filter(text);
  EXPECT_TRUE(f.ok()) << text << ": " << (f.ok() ? "" : f.error().display());
  return f.ok() ? *f : Filter{};
}

// Sets each pair as an extra label, which is also the route by which `significance` reaches the
// filter in the selector test.
Labels labels_with(std::initializer_list<std::pair<const char*, const char*>> kv) {
  Labels l;
  for (auto& [k, v] : kv) l.set_extra(k, Value(v));
  return l;
}

// The pattern has to cover the whole name, byte for byte and with case kept: `push` does not match
// `pushed`, and `Change-*` does not match `change-opened`. A star takes any run of characters,
// including none. In `a*b*c` against `aXbY` both stars can be filled, but no final `c` remains, so
// there is no match.
TEST(Wildcard, Patterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*", "change-merged", true},   {"*", "", true},
      {"*-merged", "change-merged", true}, {"*-merged", "merge-armed", false},
      {"change-*", "change-opened", true}, {"Change-*", "change-opened", false},
      {"push", "push", true},         {"push", "pushed", false},
      {"", "", true},                 {"", "a", false},
      {"a*b*c", "aXbYc", true},       {"a*b*c", "aXbY", false},
      {"**", "x", true},              {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
}

// With no include entries everything is admitted except what exclude matches. With some, an event
// has to match at least one of them and still not be excluded.
TEST(Admission, IncludeAndExclude) {
  const Labels none;
  EXPECT_TRUE(admits(parse("{}"), "vcs", "push", std::nullopt, none));
  EXPECT_TRUE(admits(parse(R"({"include":[],"exclude":[]})"), "vcs", "push", std::nullopt, none));
  Filter ex = parse(R"({"exclude":[{"kind":"change-*"}]})");
  EXPECT_TRUE(admits(ex, "vcs", "push", std::nullopt, none));
  EXPECT_FALSE(admits(ex, "vcs", "change-merged", std::nullopt, none));
  // The same push event is matched by include through its kind and by exclude through its source,
  // and exclude wins. The filter is written in YAML here, while the others in this test are JSON.
  Filter both = parse("include:\n  - kind: push\nexclude:\n  - source: vcs\n");
  EXPECT_FALSE(admits(both, "vcs", "push", std::nullopt, none));
  // The entries are alternatives: `fetch` matches only the second one and is admitted, while
  // `gate-run` matches neither.
  Filter inc = parse(R"({"include":[{"kind":"push"},{"kind":"fetch"}]})");
  EXPECT_TRUE(admits(inc, "vcs", "fetch", std::nullopt, none));
  EXPECT_FALSE(admits(inc, "vcs", "gate-run", std::nullopt, none));
}

// A selector matches only when the event carries the value it asks for. An event without a run id,
// phase or significance is therefore not admitted by an include entry that names one.
TEST(Admission, Selectors) {
  Filter run = parse(R"({"include":[{"run_id":"r1"}]})");
  EXPECT_FALSE(admits(run, "vcs", "push", std::nullopt, Labels{}));
  Labels with_run;
  with_run.run_id = "r1";
  EXPECT_TRUE(admits(run, "vcs", "push", std::nullopt, with_run));

  Filter phase = parse(R"({"include":[{"phase":"review"}]})");
  // The phase is handed over as its own argument and not as a label, so the labels can stay empty
  // here.
  EXPECT_TRUE(admits(phase, "vcs", "change-merged", Phase::Review, Labels{}));
  EXPECT_FALSE(admits(phase, "vcs", "change-merged", std::nullopt, Labels{}));

  Filter sig = parse(R"({"include":[{"significance":"blocker"}]})");
  EXPECT_TRUE(admits(sig, "vcs", "push", std::nullopt, labels_with({{"significance", "blocker"}})));
  EXPECT_FALSE(admits(sig, "vcs", "push", std::nullopt, labels_with({{"significance", "progress"}})));
  EXPECT_FALSE(admits(sig, "vcs", "push", std::nullopt, Labels{}));

  Filter empty_source = parse(R"({"include":[{"source":""}]})");
  EXPECT_FALSE(admits(empty_source, "vcs", "push", std::nullopt, Labels{}));
}

// Each text has to be refused with a message that contains the given part; the rest of the wording
// is free. Values are matched exactly, so `Review` is refused although `review` is a known phase.
// The `!!binary` value is taken as a list of integers, which is why the complaint names the
// integer 65 where a map is expected.
TEST(Reader, Refusals) {
  struct Case {
    const char* text;
    const char* contains;
  } cases[] = {
      {R"({"include":[{"round":2}]})",
       "unknown field `round`, expected one of `significance`, `phase`, `run_id`, `node`, `step`, `member`, `persona`"},
      {R"({"include":[{"significance":"urgent"}]})", "unknown variant `urgent`"},
      {R"({"include":[{"phase":"Review"}]})", "unknown variant `Review`"},
      {R"({"include":[{"kind":5}]})", "kind: invalid type: integer `5`, expected a string"},
      {R"({"include":[{"source":true}]})", "source: invalid type: boolean `true`, expected a string"},
      {R"({"other":[]})", "unknown field `other`"},
      {R"({"include":[],"include":[]})", "duplicate field `include`"},
      {"include: []\n---\nexclude: []\n", "more than one document"},
      {"[1, 2]", "expected struct Filter"},
      // No mapping at all: nothing, comments only, a null, and the other non-mappings.
      {"", "invalid type: unit value, expected struct Filter"},
      {"# keep everything\n\n# for now\n", "invalid type: unit value, expected struct Filter"},
      {"~", "invalid type: unit value, expected struct Filter"},
      {"null\n", "invalid type: unit value, expected struct Filter"},
      {"[]", "expected struct Filter"},
      {"\"\"", "expected struct Filter"},
      {"false", "expected struct Filter"},
      {"{", ""},
      {"include: !!binary QUI=\n", "invalid type: integer `65`, expected a map"},
      {R"({"include":[{"kind":"a","kind":"b"}]})", "duplicate field `kind`"},
      {R"({"include":{"kind":"x"}})", "expected a sequence"},
  };
  for (const auto& c : cases) {
    auto f = read_filter(c.text);
    // The error may only be read from a failed result, so the test stops here if a text was
    // accepted.
    ASSERT_FALSE(f.ok()) << c.text;
    EXPECT_NE(f.error().display().find(c.contains), std::string::npos) << c.text << "\n got: " << f.error().display();
  }
}

// The fields are set in one order and written in another, so the output order belongs to the
// writer and not to the caller. Fields that were not set are left out.
TEST(Selectors, JsonOrder) {
  MatchFields f;
  f.persona = "p";
  f.phase = Phase::Integrate;
  f.significance = Significance::Milestone;
  EXPECT_EQ(records::to_compact(selectors_to_json(f)),
            R"({"significance":"milestone","phase":"integrate","persona":"p"})");
}

TEST(Check, EmptyFieldsAndEmptyMatchers) {
  // Reads the text first and checks it afterwards, giving the message or an empty string when
  // there is none. The texts used here must therefore pass the reader, so the complaint can come
  // only from the check.
  auto problem = [](std::string_view text) {
    auto r = check_filter(parse(text));
    return r.ok() ? std::string() : r.error().message();
  };
  // The message names the list, the position in it and the matcher as JSON, so an entry can be
  // found in a long filter. The bytes `\xE2\x80\x94` are a dash in UTF-8.
  EXPECT_EQ(problem(R"({"exclude":[{}]})"),
            "exclude[0] {}: a matcher naming no field matches every event \xE2\x80\x94 name at least one of `source`, "
            "`kind`, `phase`, `run_id`, `node`, `step`, `member`, `persona`, `significance`");
  // Positions count from 0, so the second entry is `include[1]`. A kind made only of spaces is
  // treated as empty, and the entry is refused although its `run_id` alone would be usable.
  EXPECT_EQ(problem(R"({"include":[{"kind":"push"},{"kind":"  ","run_id":"r"}]})"),
            "include[1] {\"kind\":\"  \",\"run_id\":\"r\"}: `kind` is empty, and nothing on the stream carries an "
            "empty kind \xE2\x80\x94 omit the field to leave it unasked");
  // The first 30 characters hold the list, the position, the matcher and the field name, so the
  // explanation after them is not pinned here.
  EXPECT_EQ(problem(R"({"include":[{"node":""}]})").substr(0, 30), "include[0] {\"node\":\"\"}: `node`");
  EXPECT_EQ(problem(R"({"include":[{"source":""}]})"), "");
  // include is checked before exclude
  EXPECT_EQ(problem(R"({"exclude":[{}],"include":[{}]})").substr(0, 10), "include[0]");
}

TEST(Spec, InlineOrFile) {
  // The leading spaces must not cause the text to be taken for a file path.
  auto inline_spec = load_filter_spec("   {\"include\":[{\"kind\":\"push\"}]}");
  ASSERT_TRUE(inline_spec.ok()) << inline_spec.error().fmt();
  EXPECT_EQ(inline_spec->include.size(), 1u);

  test_support::TempDir d;
  auto file = d / "f.yml";
  // The file begins with a UTF-8 byte order mark, which has to be skipped, or it would become part
  // of the first key and `include` would not be recognised.
  test_support::write_file(file, "\xEF\xBB\xBFinclude:\n  - kind: fetch\n");
  auto from_file = load_filter_spec(file.string());
  ASSERT_TRUE(from_file.ok()) << from_file.error().fmt();
  EXPECT_EQ(from_file->include.at(0).kind, "fetch");

  auto missing = load_filter_spec((d / "nope").string());
  ASSERT_FALSE(missing.ok());
  // An unreadable file has its own message, apart from the one for a filter that was read but
  // cannot be used. Only the prefix is compared, as the system's reason follows it.
  EXPECT_EQ(missing.error().message().rfind("cannot read the event filter at " + (d / "nope").string() + ": ", 0), 0u);

  // Inline text with a number where a list belongs. It is reported as an unusable filter and not
  // as a missing file, which shows that it was not tried as a path.
  auto bad = load_filter_spec("{\"include\":3}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("the event filter is unusable: ", 0), 0u) << bad.error().message();

  // A file that holds no filter at all is unusable, not a filter that admits every event.
  for (const char* text : {"", "\xEF\xBB\xBF", "# nothing yet\n", "~\n"}) {
    // The same path is rewritten for each text, so each round loads only its own content.
    test_support::write_file(file, text);
    auto empty = load_filter_spec(file.string());
    ASSERT_FALSE(empty.ok()) << text;
    EXPECT_EQ(empty.error().message().rfind("the event filter is unusable: ", 0), 0u) << empty.error().message();
  }
}

}  // namespace
}  // namespace korvel::journal::filter
