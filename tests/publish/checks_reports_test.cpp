/*
 * Pins the exact wording and side effects of the reports made when required host checks fail or do
 * not settle, and the trimming of the log text they quote. Check runs become standings, a report
 * turns those into an Error, and the tests compare its kind and whole message. The gate-run
 * records are then read back from the stream's path. The watch carries state from one report to
 * the next within a test: stored logs, time limit, timed-out flag and skipped names. Calls
 * therefore depend on their order.
 */
#include "publish/checks_reports.hpp"

#include <gtest/gtest.h>

#include "publish/journal_lines.hpp"
#include "publish/watch_world.hpp"
#include "stream/artifact.hpp"

namespace korvel::publish {
namespace {

using test_support::host_check;
using test_support::records_of_kind;

const std::string kMarker = "[…earlier output omitted; the whole log is the check's artifact…]\n";

TEST(LogExcerpt, WholeUpTo2048BytesElseTheTailFromALineStart) {
  const std::string exact(2048, 'x');
  // White space at the end is dropped before the length is judged: 2053 bytes go in, 2048 remain,
  // and the text comes back whole without a marker.
  EXPECT_EQ(log_excerpt(exact + "  \n\t\n", "L"), exact);
  const std::string over(2049, 'x');
  // One byte too many brings the marker. The kept tail has no line break to start after, so it
  // stays at its full 2048 bytes instead of shrinking to nothing.
  EXPECT_EQ(log_excerpt(over, "L"), "[…earlier output omitted; L…]\n" + std::string(2048, 'x'));

  // The text is 3106 bytes, so the last 2048 begin at offset 1058, among the a's. The remaining
  // 1942 a's are a partial line and are dropped up to the line break.
  const std::string lined = std::string(3000, 'a') + "\n" + std::string(100, 'b') + "\nlast";
  EXPECT_EQ(log_excerpt(lined, "L"), "[…earlier output omitted; L…]\n" + std::string(100, 'b') + "\nlast");

  // The cut lands inside a three-byte character: it moves forward to the next one.
  std::string wide;
  // 3000 bytes put the cut at offset 952, the second byte of the character that starts at 951.
  // Moving on to 954 leaves 2046 bytes.
  for (int i = 0; i < 1000; ++i) wide += "\xe2\x9c\x93";
  const std::string excerpt = log_excerpt(wide, "L");
  // The marker also opens with an ellipsis, so the search includes the closing bracket and line
  // break to find its end.
  const std::string tail = excerpt.substr(excerpt.find("…]\n") + std::string("…]\n").size());
  EXPECT_EQ(tail.size(), 2046u);
  EXPECT_EQ(tail.substr(0, 3), "\xe2\x9c\x93");
}

class ChecksReports : public ::testing::Test, public test_support::WatchWorld {
 protected:
  // Files the content as a log artifact and links it to the check by name in the watch, which is
  // where the reports look for it. The id is returned because the expected messages spell it out.
  std::string store_log(const std::string& name, const std::string& content) {
    auto ref = stream::store_artifact("log", content);
    EXPECT_TRUE(ref.ok());
    watch.logs.push_back({name, ref->id});
    return ref->id;
  }
  // The outcome comes from check_outcome itself, so a standing built here cannot disagree with its
  // run.
  std::vector<CheckStanding> standing_of(const CheckRun& run) { return {{run.name, run, check_outcome(run)}}; }
};

TEST_F(ChecksReports, FailedCheckWithNothingMoreToSay) {
  auto run = host_check("ci", "completed", "failure");
  Error e = report_failed_check(watch, stream, standing_of(run), run);
  EXPECT_EQ(e.kind(), ErrorKind::RequiredCheckFailed);
  EXPECT_EQ(e.message(), "required check \"ci\" concluded failure.");
  auto gates = records_of_kind(stream.path, "gate-run");
  ASSERT_EQ(gates.size(), 1u);
  EXPECT_EQ(gates[0].payload.find("verdict")->as_string(), "failed");

  // A completed run without a conclusion still counts as failed, and the sentence changes to say
  // that none was given.
  auto bare = host_check("ci", "completed", std::nullopt);
  EXPECT_EQ(report_failed_check(watch, stream, standing_of(bare), bare).message(),
            "required check \"ci\" concluded without a conclusion.");
  EXPECT_EQ(records_of_kind(stream.path, "gate-run").size(), 1u) << "one gate run per watch";
}

TEST_F(ChecksReports, FailedCheckQuotesItsLogPrintably) {
  auto run = host_check("ci", "completed", "failure");
  run.details_url = *url::parse("https://github.com/o/n/actions/runs/1");
  const std::string id = store_log("ci", "step 1\r\n\x1b[31merror\x1b[0m:\tboom\n\n");
  Error e = report_failed_check(watch, stream, standing_of(run), run);
  EXPECT_EQ(e.message(), "required check \"ci\" concluded failure. It ran at https://github.com/o/n/actions/runs/1. "
                         "Its whole log is artifact " + id + " — `korvel artifact cat " + id +
                         "`. It said:\nstep 1\n\\u{001b}[31merror\\u{001b}[0m:\tboom");
}

TEST_F(ChecksReports, ABlankLogLeavesOnlyTheArtifactPart) {
  auto run = host_check("ci", "completed", "failure");
  const std::string id = store_log("ci", "\n\n   \n");
  EXPECT_EQ(report_failed_check(watch, stream, standing_of(run), run).message(),
            "required check \"ci\" concluded failure. Its whole log is artifact " + id + " — `korvel artifact cat " +
                id + "`.");
  // Replaces the link with an id that was not stored here. The report must still name the artifact
  // and merely leave out the quotation.
  watch.logs = {{"ci", "missing-artifact"}};
  EXPECT_EQ(report_failed_check(watch, stream, standing_of(run), run).message(),
            "required check \"ci\" concluded failure. Its whole log is artifact missing-artifact — `korvel artifact "
            "cat missing-artifact`.");
}

TEST_F(ChecksReports, UnsettledDetailTable) {
  const std::string head = "the host had not settled its required checks on https://github.com/o/n/pull/7 within ";
  std::vector<CheckStanding> twelve_skipped;
  // Builds checks a to l. The list stops after ten names, hence "and 2 more". The matching case
  // declares just "a", which shows that the names come from the standings and not from the
  // requirement.
  for (char c = 'a'; c < 'a' + 12; ++c) {
    auto run = host_check(std::string(1, c), "completed", "skipped");
    twelve_skipped.push_back({run.name, run, CheckOutcome::Skipped});
  }
  auto cancelled = host_check("e2e", "completed", "cancelled");
  auto pending = host_check("lint", "in_progress", std::nullopt);
  auto passed = host_check("ok", "completed", "success");
  struct Case {
    const char* what;
    std::vector<CheckStanding> standings;
    RequiredChecks in_force;
    std::string want;
  };
  // Unsettled names come first, then those completed with no verdict, whose conclusion is added.
  // The 600s is the fixture's own limit, as this test does not set one.
  const std::vector<Case> cases = {
      {"never started and pending",
       {{"build", std::nullopt, std::nullopt}, {"lint", pending, CheckOutcome::Pending}},
       RequiredChecks::declared({"build", "lint"}), "600s; still unsettled: \"build\" (no run yet), \"lint\""},
      {"pending and no verdict",
       {{"e2e", cancelled, CheckOutcome::NoVerdict}, {"lint", pending, CheckOutcome::Pending}},
       RequiredChecks::declared({"e2e", "lint"}),
       "600s; still unsettled: \"lint\"; completed with no verdict: \"e2e\": cancelled"},
      {"cancelled only", {{"e2e", cancelled, CheckOutcome::NoVerdict}}, RequiredChecks::declared({"e2e"}),
       "600s; completed with no verdict: \"e2e\": cancelled"},
      {"twelve skipped", twelve_skipped, RequiredChecks::declared({"a"}),
       "600s; skipped on the draft, so not run on it: \"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\", \"h\", \"i\", "
       "\"j\", and 2 more"},
      {"all settled", {{"ok", passed, CheckOutcome::Passed}}, RequiredChecks::declared({"ok"}),
       "600s; every required check it declared had settled"},
      {"unreadable, nothing marked", {}, RequiredChecks::unreadable("no rulesets"),
       "600s; it has marked no check required on it. Which checks it requires could not be read, so they were read "
       "from the checks it marked required: no rulesets"},
      {"none declared", {}, RequiredChecks::none(), "600s; the host declared no required check on it at all"},
  };
  for (const auto& c : cases) {
    // The third argument is true throughout this table. The next test passes false and gets the
    // text about no check being reported on the pushed commit.
    Error e = report_unsettled_checks(watch, stream, true, c.standings, c.in_force, "settled its required checks on");
    EXPECT_EQ(e.kind(), ErrorKind::ChecksUnsettled) << c.what;
    EXPECT_EQ(e.message(), head + c.want) << c.what;
  }
  EXPECT_TRUE(watch.timed_out);
  // The twelve skipped names were reported earlier on this same watch, and the final case has no
  // standings, so an empty list proves replacement rather than accumulation.
  EXPECT_TRUE(watch.skipped.empty()) << "replaced by the last report's standings";
}

TEST_F(ChecksReports, UnsettledWithRunsOnlyElsewhere) {
  watch.time_limit = std::chrono::seconds(1800);
  // The skipped standing is left out of the message, as is the reason "r", yet the name still
  // reaches watch.skipped.
  std::vector<CheckStanding> standings = {{"d", host_check("d", "completed", "skipped"), CheckOutcome::Skipped}};
  Error e = report_unsettled_checks(watch, stream, false, standings, RequiredChecks::unreadable("r"), "merged");
  EXPECT_EQ(e.message(),
            "the host had not merged https://github.com/o/n/pull/7 within 1800s; it has reported no check at all on "
            "h1, the commit this publication pushed — every check it does report is attached to some other commit");
  EXPECT_EQ(watch.skipped, std::vector<std::string>{"d"});
  auto gates = records_of_kind(stream.path, "gate-run");
  ASSERT_EQ(gates.size(), 1u);
  EXPECT_EQ(gates[0].payload.find("verdict")->as_string(), "no-verdict");

  // A fractional limit prints as 1.5s, while 1800 whole seconds above stay 1800s. The semicolon in
  // the searched text pins where the number and unit end.
  watch.time_limit = std::chrono::milliseconds(1500);
  EXPECT_NE(report_unsettled_checks(watch, stream, false, {}, RequiredChecks::none(), "merged").message().find("within 1.5s;"),
            std::string::npos);
}

}  // namespace
}  // namespace korvel::publish
