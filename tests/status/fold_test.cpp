/*
 * Tests how one event stream, a file with one JSON event per line, is folded into a summary. A
 * line first has to pass as an envelope: readable JSON, the stream's own name, a version this
 * build reads and a strict stamp. Its kind then decides which part of the summary the payload may
 * change. A line that fails the envelope is dropped with a warning, while most payloads that
 * cannot be used are dropped silently; drafts are the exception and do warn. The fixture writes
 * the file, folds it and gathers the warnings, so the tests can check the summary and the messages
 * side by side.
 */
#include <gtest/gtest.h>

#include "registry/canonical_key.hpp"
#include "status/stream_lines.hpp"
#include "status/summary.hpp"
#include "support/fixtures.hpp"

namespace korvel::status {
namespace {

namespace fold = records::fold;
using test_support::TempDir;
using test_support::write_file;
using testing::kSha;
using testing::kSha2;
using testing::Line;

// Names the file and also fills the stream field of the events; the two must agree or the events
// are refused.
constexpr const char* kName = "s-0123456789ab";

class FoldTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path streams = dir / "streams";
  // Folding appends here and does not clear, so a test that folds more than once empties it before
  // counting again.
  std::vector<std::string> warnings;

  // Writes the bytes as given, for files that a list of well-formed events could not express.
  Recorded fold_text(const std::string& text) {
    std::filesystem::create_directories(streams);
    write_file(streams / (std::string(kName) + ".ndjson"), text);
    return fold_event_stream(streams, kName, warnings);
  }
  Recorded fold_lines(const std::vector<Line>& lines) {
    testing::write_stream(streams, kName, lines);
    return fold_event_stream(streams, kName, warnings);
  }
  // Makes an event with a valid envelope. The events share one stamp, so within a stream the later
  // line counts as the newer.
  Line line(std::string kind, std::string payload = "{}", std::string identity = "") {
    return Line{kName, std::move(kind), std::move(payload), testing::kStamp, std::move(identity)};
  }
  std::string path() const { return (streams / (std::string(kName) + ".ndjson")).string(); }
};

TEST_F(FoldTest, UnreadableFileGivesOneWarningAndTheNameOnly) {
  // Nothing has been written yet, so not even the directory exists. The summary still carries the
  // name it was asked for.
  auto missing = fold_event_stream(streams, kName, warnings);
  EXPECT_EQ(missing, Recorded{.token = kName});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("the event stream at " + path() + " could not be read (")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("), so what it recorded is not in this report"));

  warnings.clear();
  // The first line is a good event, but a single byte that is not UTF-8 costs the whole file, so
  // branch b must not appear.
  auto not_utf8 = fold_text(line("session-opened", R"({"branch":"b"})").text() + "\n\xff\n");
  EXPECT_EQ(not_utf8, Recorded{.token = kName});
  EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(FoldTest, LineSplittingAndCarriageReturns) {
  // An empty file has no lines and gives no warning, unlike a file with empty lines.
  EXPECT_EQ(fold_text(""), Recorded{.token = kName});
  EXPECT_TRUE(warnings.empty());

  // Two line feeds make two empty lines, and each is refused as an envelope. What follows the last
  // line feed is empty and does not count as a third.
  fold_text("\n\n");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[1].starts_with("invalid input: line 2 of the stream for \"s-0123456789ab\" is not an event "
                                      "envelope: "))
      << warnings[1];
  EXPECT_TRUE(warnings[1].ends_with(", so whatever it recorded is not in this report (" + path() + ")"));

  warnings.clear();
  // The carriage return before the line feed must not spoil the push event.
  auto s = fold_text(line("push", R"({"accepted":true})").text() + "\r\n" +
                     line("session-opened", R"({"branch":"feature/x"})").text());
  EXPECT_TRUE(warnings.empty()) << warnings[0];
  EXPECT_EQ(s.branch, "feature/x");  // the last line has no line feed and still folds
  ASSERT_TRUE(s.merge_path);
  // An accepted push is what the summary calls a merge path verdict of Pass.
  EXPECT_EQ(s.merge_path->value.verdict, records::MergePathVerdict::Pass);
}

TEST_F(FoldTest, EnvelopeChecks) {
  // A valid event in the wrong file: its stream field says s-other, so neither its identity nor
  // its branch may reach this summary.
  Line foreign = line("session-opened", R"({"branch":"b"})", "github.com/acme/tool");
  foreign.stream = "s-other";
  // The kind is unknown as well, but the warning speaks of the version.
  Line v2 = line("kind-from-later", "{}");
  v2.v = 2;
  auto s = fold_lines({foreign, v2});
  EXPECT_FALSE(s.identity);
  EXPECT_FALSE(s.branch);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "invalid input: line 1 of the stream for \"s-0123456789ab\" carries an event of stream "
                         "\"s-other\", so whatever it recorded is not in this report (" + path() + ")");
  EXPECT_EQ(warnings[1], "line 2 of the event stream at " + path() +
                             " declares envelope version 2, and this build reads version 1, so what it recorded is "
                             "not in this report");
}

TEST_F(FoldTest, EnvelopeStamps) {
  // The form is fixed: three digits of milliseconds and a Z, so +00:00 is refused although it
  // means the same time. The date must exist: February 29 is valid in 2024 and 2000 but not in
  // 2025 or in 1900, which is divisible by 100 and not by 400. Hour 24 and second 60 are out of
  // range.
  struct Case {
    const char* stamp;
    bool valid;
  } cases[] = {
      {"2024-02-29T00:00:00.000Z", true},  {"2025-12-31T23:59:59.999Z", true},
      {"2025-02-29T00:00:00.000Z", false}, {"2025-01-01T24:00:00.000Z", false},
      {"2025-01-01T00:00:60.000Z", false}, {"2025-01-01T00:00:00Z", false},
      {"2025-01-01T00:00:00.000+00:00", false}, {"2025-13-01T00:00:00.000Z", false},
      {"2025-04-31T00:00:00.000Z", false}, {"1900-02-29T00:00:00.000Z", false},
      {"2000-02-29T00:00:00.000Z", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_envelope_stamp(c.stamp).has_value(), c.valid) << c.stamp;

  Line bad = line("session-opened", R"({"branch":"b"})");
  // Without milliseconds the event cannot be ordered, so its otherwise good payload is dropped as
  // well.
  bad.ts = "2025-01-01T00:00:00Z";
  auto s = fold_lines({bad});
  EXPECT_FALSE(s.branch);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "line 1 of the event stream at " + path() +
                             " is stamped \"2025-01-01T00:00:00Z\", which is not the RFC3339 millisecond UTC the "
                             "envelope declares, so what it recorded cannot be ordered against the rest and is not in "
                             "this report");
}

TEST_F(FoldTest, IdentityAndBranchComeFromTheFirstEventThatNamesThem) {
  // The first event has an empty identity and an empty branch, which count as not naming them. The
  // second sets both, and the third cannot change them.
  auto s = fold_lines({line("fetch", R"({"branch":""})", ""), line("session-opened", R"({"branch":"one"})", "h/o/a"),
                       line("session-closed", R"({"branch":"two"})", "h/o/b")});
  EXPECT_EQ(s.identity, "h/o/a");
  EXPECT_EQ(s.branch, "one");
  EXPECT_TRUE(warnings.empty());
}

TEST_F(FoldTest, ChangeKeys) {
  // Two spellings of one repository and one address elsewhere; which spelling ends up in the key
  // shows where the key came from.
  const std::string a = "https://github.com/acme/tool/pull/1", a_upper = "https://github.com/ACME/Tool/pull/1";
  const std::string other = "https://github.com/acme/other/pull/2";
  auto s = fold_lines({
      // Labelled: every address must name the label's repository, ignoring case.
      line("change-opened", R"({"url":")" + a_upper + R"(","id":"1"})", "github.com/acme/tool"),
      line("change-opened", R"({"url":")" + other + R"("})", "github.com/acme/tool"),
      // From the addresses: the first one's form keys the event.
      line("change-opened", R"({"url":")" + a_upper + R"(","also":")" + a + R"("})"),
      line("change-opened", R"({"url":")" + a + R"(","also":")" + other + R"("})"),
      // Neither: no key.
      line("change-opened", R"({"url":"not an address"})"),
  });
  // Five events leave two keys. The second, fourth and fifth are refused: an address outside the
  // label's repository, two addresses that disagree, and no address at all.
  ASSERT_EQ(s.proofs.size(), 2u);
  auto labelled = s.proofs.begin();
  EXPECT_EQ(labelled->first, ChangeKey{fold::LabelledScope{"github.com/acme/tool"}});
  // The key takes the label's spelling while the record keeps the URL as it was written.
  EXPECT_EQ(labelled->second.opened->value, (fold::Opened{a_upper, "1", std::nullopt}));
  auto repository = std::next(labelled);
  // Not folded to lower case: the key is ACME/Tool, just as the first address spells it.
  EXPECT_EQ(repository->first, ChangeKey{fold::RepositoryScope{"github.com/ACME/Tool"}});
  // Had the fourth event been taken, the URL here would be the lower-case one.
  EXPECT_EQ(repository->second.opened->value.url, a_upper);
}

TEST_F(FoldTest, RecordsAreReplacedWhole) {
  const std::string url = "https://github.com/acme/tool/pull/3";
  const std::string id = "github.com/acme/tool";
  auto s = fold_lines({
      line("change-opened", R"({"url":")" + url + R"(","id":"3","base":"main"})", id),
      line("change-opened", R"({"url":")" + url + R"("})", id),
      line("change-merged", R"({"sha":")" + std::string(kSha) + R"(","head":")" + kSha2 + R"(","url":")" + url + R"("})", id),
      // 39 digits: not a full object id, nothing changes.
      line("change-merged", R"({"sha":")" + std::string(kSha).substr(1) + R"("})", id),
      line("merge-completed", R"({"sha":")" + std::string(kSha2) + R"(","head":"short"})", id),
  });
  EXPECT_TRUE(warnings.empty());
  const auto& proofs = s.proofs.at(fold::LabelledScope{id});
  // The second opening gives neither id nor base, and both become empty. Keeping "3" from the
  // first would mix two events into one record.
  EXPECT_EQ(proofs.opened->value, (fold::Opened{url, std::nullopt, std::nullopt}));
  // The last event replaced the landing of the first merge. Its head "short" is no full object id
  // and is left empty, without costing the rest of the event and without bringing back the earlier
  // head or URL.
  EXPECT_EQ(proofs.landing->value, (fold::RecordedLanding{fold::ObjectId{kSha2}, std::nullopt, std::nullopt}));
}

TEST_F(FoldTest, DraftReasons) {
  // The third payload has no kind and is still read as a wait for a release, because it has the
  // members of one. The refused ones have a target with a leading dash, no reason, a reason with a
  // line break and an unknown kind.
  struct Case {
    const char* payload;
    std::optional<fold::DraftState> state;  // none: unreadable
  } cases[] = {
      {R"({"kind":"awaiting-checks"})", fold::DraftState{fold::AwaitingChecks{}}},
      {R"({"kind":"held","because":"still working"})", fold::DraftState{fold::Asked{fold::Held{"still working"}}}},
      {R"({"awaiting":"h/o/lib","target":"crate","reference":"v1","because":"needs it"})",
       fold::DraftState{fold::Asked{fold::AwaitingRelease{"h/o/lib", "crate", "v1", "needs it"}}}},
      {R"({"kind":"awaiting-release","awaiting":"h/o/lib","target":"-bad","reference":"v1","because":"x"})",
       std::nullopt},
      {R"({"kind":"held"})", std::nullopt},
      {R"({"kind":"held","because":"two\nlines"})", std::nullopt},
      {R"({"kind":"other","because":"x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    warnings.clear();
    // A readable draft goes first, so the test can tell an ignored second event from one that
    // clears the draft.
    auto s = fold_lines({line("change-drafted", R"({"kind":"awaiting-checks"})"), line("change-drafted", c.payload)});
    ASSERT_TRUE(s.draft) << c.payload;
    if (c.state) {
      EXPECT_EQ(s.draft->value, *c.state) << c.payload;
      EXPECT_TRUE(warnings.empty()) << c.payload;
    } else {
      // The earlier reason stays in force when the later one cannot be read.
      EXPECT_EQ(s.draft->value, fold::DraftState{fold::AwaitingChecks{}}) << c.payload;
      ASSERT_EQ(warnings.size(), 1u) << c.payload;
      EXPECT_EQ(warnings[0], "line 2 of the event stream at " + path() +
                                 " records a draft whose reason cannot be read, so why this change is held back is "
                                 "not in this report");
    }
  }
  warnings.clear();
  fold_lines({line("session-opened", R"({"branch":"feature/x"})"), line("change-drafted", R"({"kind":"held"})")});
  ASSERT_EQ(warnings.size(), 1u);
  // With a branch already known the warning names it; above, without one, it says "this change".
  EXPECT_NE(warnings[0].find("so why feature/x is held back"), std::string::npos);
}

TEST_F(FoldTest, LiftingEarlyLiftsTheDraft) {
  Line drafted = line("change-drafted", R"({"kind":"awaiting-checks"})");
  Line early = line("draft-lifted-early", R"({"url":"u"})");
  // Five seconds into the minute, so that the check can tell this event's stamp from any other.
  early.ts = "2026-03-01T10:00:05.000Z";
  auto s = fold_lines({drafted, early});
  ASSERT_TRUE(s.lifted);
  EXPECT_EQ(s.lifted->text, early.ts);
}

TEST_F(FoldTest, OtherKinds) {
  const std::string commit = kSha;
  // Only the first branch-preserved event is a full record of a push. The others name a declined
  // push, a bad branch name and a remote made of blanks, and the first record must stand.
  auto s = fold_lines({
      line("branch-preserved", R"({"outcome":"pushed","branch":"feature/x","remote":"origin","commit":")" + commit + R"("})"),
      line("branch-preserved", R"({"outcome":"declined","branch":"feature/x","remote":"origin","commit":")" + commit + R"("})"),
      line("branch-preserved", R"({"outcome":"pushed","branch":"-bad","remote":"origin","commit":")" + commit + R"("})"),
      line("branch-preserved", R"({"outcome":"pushed","branch":"feature/x","remote":"  ","commit":")" + commit + R"("})"),
      line("push", R"({"accepted":"yes","preserved_log":"gate-logs/gate-0001.log"})"),
      line("change-described", R"({"artifact":"../x","title":"Add parser"})"),
      line("merge-queued", R"({"url":""})"),
  });
  EXPECT_TRUE(warnings.empty());
  ASSERT_TRUE(s.on_origin);
  EXPECT_EQ(s.on_origin->value, (fold::PreservedRecord{"feature/x", records::OnOrigin{"origin", commit}}));
  // The text "yes" is not a boolean, so the verdict is Unrecorded instead of Pass, but the log
  // path in the same payload is kept.
  EXPECT_EQ(s.merge_path->value,
            (records::MergePathReport{records::MergePathVerdict::Unrecorded, "gate-logs/gate-0001.log", kName}));
  // An artifact path that climbs out with .. is left empty, and the title survives it.
  EXPECT_EQ(s.described->value, (fold::DescribedReport{fold::Stamp{testing::kStamp}, std::nullopt, "Add parser"}));
  // An empty url is no request to land, so the flag stays down until a real address comes in the
  // next fold.
  EXPECT_FALSE(s.asked_the_host_to_land);
  s = fold_lines({line("merge-queued", R"({"url":"https://github.com/acme/tool/pull/1"})")});
  EXPECT_TRUE(s.asked_the_host_to_land);
}

TEST_F(FoldTest, Supersessions) {
  // Labels are pasted in as raw JSON, so a case can pass null or an object; the other arguments
  // become quoted strings.
  auto payload = [](std::string labels, std::string identity = "github.com/acme/tool", std::string landing =
                                                                                          "https://github.com/acme/tool/pull/9") {
    return R"({"labels":)" + labels + R"(,"identity":")" + identity +
           R"(","branch":"old","superseded_by":"new","landing":")" + landing + R"("})";
  };
  auto s = fold_lines({
      line("branch-superseded", payload(R"({"b":"2","a":"1"})")),
      line("branch-superseded", payload("null")),
      line("branch-superseded", payload(R"({"a":1})")),
      line("branch-superseded", payload(R"({"bad key":"x"})")),
      line("branch-superseded", payload("{}", " github.com/acme/tool")),
      line("branch-superseded", payload("{}", "github.com/acme/tool", "ftp://h/x")),
  });
  EXPECT_TRUE(warnings.empty());
  // The first two events are kept. The other four are dropped without a warning: a label that is a
  // number, a label key with a blank, an identity with a leading blank and a landing address that
  // is not http or https.
  ASSERT_EQ(s.superseded.size(), 2u);
  EXPECT_EQ(s.superseded[0].value.labels, (records::Labels{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(s.superseded[0].value.superseded_by, "new");
  // Labels given as null read as no labels, not as an error.
  EXPECT_TRUE(s.superseded[1].value.labels.empty());
}

// Class and mode are quoted here, while proof, reason and deleted are pasted in as raw JSON. A
// caller therefore passes null as plain text and a reason with its own quotes.
std::string retired_payload(const std::string& klass, const std::string& mode, const std::string& proof,
                            const std::string& reason = "null", const std::string& deleted = "[]") {
  return R"({"identity":"github.com/acme/tool","branch":"feature/x","tip":")" + std::string(kSha) +
         R"(","class":")" + klass + R"(","reason":)" + reason + R"(,"proof":)" + proof +
         R"(,"superseded_by":null,"differing_paths":[],"mode":")" + mode +
         R"(","trigger":"verb","deleted":)" + deleted +
         R"(,"failed":[],"slots_returned":[],"run_roots_removed":[],"sessions_closed":["s-1"]})";
}

TEST_F(FoldTest, Retirements) {
  const std::string proof = R"({"kind":"content-identical","base_commit":")" + std::string(kSha2) + R"("})";
  // A retirable branch needs a proof with a full object id, so null and "abc" are refused. Class
  // keep is refused in retire mode but accepted in discard mode with a reason. A deleted checkout
  // must be given by an absolute path, while an origin is given by its name. The last payload
  // lacks nearly every member.
  struct Case {
    std::string payload;
    bool kept;
  } cases[] = {
      {retired_payload("retirable", "retire", proof), true},
      {retired_payload("retirable", "retire", proof, "null", R"([{"kind":"origin","location":"origin"}])"), true},
      {retired_payload("retirable", "retire", proof, "null", R"([{"kind":"checkout","location":"rel/path"}])"), false},
      {retired_payload("retirable", "retire", "null"), false},
      {retired_payload("keep", "retire", "null", R"("unmerged-unique-commits")"), false},
      {retired_payload("keep", "discard", "null", R"("unmerged-unique-commits")"), true},
      {retired_payload("retirable", "retire", R"({"kind":"content-identical","base_commit":"abc"})"), false},
      {R"({"identity":"github.com/acme/tool"})", false},
  };
  for (const auto& c : cases) {
    auto s = fold_lines({line("branch-retired", c.payload)});
    EXPECT_EQ(s.retired.has_value(), c.kept) << c.payload;
    if (s.retired) {
      // The payload has no time of its own; this one is the stamp of the event.
      EXPECT_EQ(s.retired->value.at, testing::kStamp);
    }
  }
  // Even a refused retirement leaves no warning.
  EXPECT_TRUE(warnings.empty());
}

TEST(FoldHelpers, PayloadTextAndBranchNames) {
  auto p = records::parse_json(R"({"a":"x","b":"","c":1,"d":{"a":"y"}})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(payload_text(*p, "a"), "x");
  // An empty string counts as missing, and so does a member that is not a string, such as the
  // number in c.
  EXPECT_FALSE(payload_text(*p, "b"));
  EXPECT_FALSE(payload_text(*p, "c"));
  EXPECT_FALSE(payload_text(*p, "e"));
  EXPECT_EQ(checked_branch_name("feature/x"), "feature/x");
  EXPECT_FALSE(checked_branch_name("has space"));
  // With a leading dash, git would read the name as an option.
  EXPECT_FALSE(checked_branch_name("-lead"));
  EXPECT_TRUE(registry::is_canonical_identity_key("github.com/acme/tool"));
  // The key has to be exact: a trailing blank is refused and not trimmed, and a clone URL is not
  // turned into a key.
  EXPECT_FALSE(registry::is_canonical_identity_key("github.com/acme/tool "));
  EXPECT_FALSE(registry::is_canonical_identity_key("https://github.com/acme/tool.git"));
}

}  // namespace
}  // namespace korvel::status
