/*
 * Drives watch_required_checks through scripted host answers on a simulated clock, in its two
 * modes: a ready change (last argument false) and a draft (true). Each poll reads the checks once
 * and time is taken from the world's `now`, so tests can compare elapsed time and read counts
 * exactly. The result is true when the change settled as a draft, and false when it was ready or
 * was lifted first; failures come back as an ErrorKind. A settled watch also leaves one
 * checks-settled event. DraftLiftTest swaps in a host whose answers change at the lift.
 */
#include "publish/required_checks_wait.hpp"

#include <gtest/gtest.h>

#include "publish/journal_lines.hpp"
#include "publish/watch_world.hpp"
#include "records/json.hpp"

namespace korvel::publish {
namespace {

using namespace std::chrono_literals;
using test_support::host_check;
using test_support::records_of_kind;
using test_support::ScopedEnv;
using test_support::status_checks;

// Runs from this helper sit on "h1", the head that checks-settled records; a run on another
// commit, such as "h0", does not count for the change.
CheckRun on_head(std::string name, std::string status, std::optional<std::string> conclusion,
                 std::optional<std::string> started = std::nullopt) {
  auto run = host_check(std::move(name), std::move(status), std::move(conclusion), "h1");
  run.started_at = std::move(started);
  return run;
}
CheckRun passed(std::string name) { return on_head(std::move(name), "completed", "success"); }
CheckRun failed(std::string name) { return on_head(std::move(name), "completed", "failure"); }
CheckRun pending(std::string name) { return on_head(std::move(name), "in_progress", std::nullopt); }
// The start time is fixed so that a skipped run reported again after a lift is recognisably the
// same run, not a re-run.
CheckRun skipped(std::string name) { return on_head(std::move(name), "completed", "skipped", "2024-01-01T00:00:00Z"); }

// Runs read from a source that carries no required marks.
host::ChangeChecks unmarked(std::vector<CheckRun> runs) {
  return host::ChangeChecks{std::move(runs), {host::CheckSourceKind::Actions}};
}

// A host whose checks change once the draft is lifted, and that notes when it was lifted.
class LiftingHost : public test_support::ScriptedHost {
 public:
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::optional<std::chrono::steady_clock::time_point> lifted_at;
  host::ChangeChecks before_lift;
  host::ChangeChecks after_lift;

  // Gives one of two fixed answers, chosen by lifted_at, instead of working through a list of
  // polls, so it has to keep check_reads itself.
  Result<host::ChangeChecks> change_checks(const host::ChangeRequest&) override {
    ++check_reads;
    return lifted_at ? after_lift : before_lift;
  }
  Result<void> mark_ready(const std::string& id) override {
    lifted_at = clock();
    return ScriptedHost::mark_ready(id);
  }
};

class RequiredChecksWaitTest : public ::testing::Test, public test_support::WatchWorld {
 protected:
  // Clears the variable for each test, so a value in the developer's shell cannot shift the
  // timings. The grace is then 120s, the figure the warnings and elapsed times below rely on.
  ScopedEnv settings{"KORVEL_DRAFT_CHECKS_GRACE_SECONDS", std::nullopt};
  std::chrono::steady_clock::time_point began = now;

  RequiredChecksWaitTest() {
    host.log = [](const std::string& name) -> Result<journal::ArtifactRef> {
      return journal::ArtifactRef{"art-" + name, "log", 0};
    };
  }
  void declare(std::set<std::string> names) { host.declaration = host::RequiredCheckDeclaration{std::move(names), {}}; }
  // Not the same as declaring nothing: here the requirement is unknown. With no runs reported, a
  // ready change with nothing required settles on the first read, while this one waits out its
  // time limit.
  void declaration_unreadable() { host.declaration = Error::InvalidInput("HTTP 403"); }
  std::chrono::nanoseconds elapsed() const { return now - began; }
  std::vector<journal::Envelope> events(std::string_view kind) { return records_of_kind(stream.path, kind); }
  static std::string payload(const journal::Envelope& e) { return records::to_compact(e.payload); }
};

// ---- ready mode ----

TEST_F(RequiredChecksWaitTest, ReadyWithNothingRequiredSettlesAtOnceThoughNoRunWasReported) {
  host.checks = {status_checks({})};
  auto settled = watch_required_checks(watch, stream, false);
  ASSERT_TRUE(settled.ok()) << settled.error().fmt();
  EXPECT_FALSE(*settled);
  EXPECT_EQ(host.check_reads, 1);
  EXPECT_EQ(elapsed(), 0s);
  auto recorded = events("checks-settled");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(payload(recorded[0]),
            R"({"url":"https://github.com/o/n/pull/7","id":"7","head":"h1","verdict":"passed","skipped":[]})");
}

TEST_F(RequiredChecksWaitTest, ReadyKeepsWaitingWhileTheDeclarationIsUnreadableAndNothingWasReported) {
  declaration_unreadable();
  watch.time_limit = 120s;
  host.checks = {status_checks({})};
  auto settled = watch_required_checks(watch, stream, false);
  ASSERT_FALSE(settled.ok());
  EXPECT_EQ(settled.error().kind(), ErrorKind::ChecksUnsettled);
  EXPECT_EQ(settled.error().message().rfind(
                "the host had not settled its required checks on https://github.com/o/n/pull/7 within 120s", 0),
            0u)
      << settled.error().message();
  EXPECT_GE(elapsed(), 120s);
  EXPECT_TRUE(events("checks-settled").empty());
}

struct ReadyCase {
  const char* what;
  std::vector<host::ChangeChecks> polls;  // the last repeats
  std::optional<ErrorKind> error;         // none: settles
  std::string verdict;                    // of checks-settled
  int reads;                              // polls until it ended
};

class ReadyModeTest : public RequiredChecksWaitTest, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(ReadyModeTest, EndsAsItsRequiredChecksDo) {
  const auto& c = GetParam();
  declare({"ci"});
  // Polls are 30s apart, so the cases that never settle are read at 0, 30 and so on up to 300s,
  // which makes 11 reads.
  watch.time_limit = 300s;
  host.checks = {c.polls.begin(), c.polls.end()};
  auto settled = watch_required_checks(watch, stream, false);
  EXPECT_EQ(host.check_reads, c.reads);
  if (!c.error) {
    ASSERT_TRUE(settled.ok()) << settled.error().fmt();
    EXPECT_FALSE(*settled);
    auto recorded = events("checks-settled");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].payload.find("verdict")->as_string(), c.verdict);
  } else {
    ASSERT_FALSE(settled.ok());
    EXPECT_EQ(settled.error().kind(), *c.error) << settled.error().fmt();
    EXPECT_TRUE(events("checks-settled").empty());
  }
  EXPECT_TRUE(host.readied.empty()) << "a ready change is never lifted";
}

// A skip counts as an end for a required check, but under its own verdict, passed-with-skipped.
// Runs of another name, or on h0, leave "ci" without a run, which is waited on like a pending one.
// The `what` texts serve directly as test names because they hold only letters and underscores,
// which googletest accepts.
INSTANTIATE_TEST_SUITE_P(
    Runs, ReadyModeTest,
    ::testing::Values(
        ReadyCase{"passes_after_nothing_then_pending",
                  {status_checks({}), status_checks({pending("ci")}), status_checks({passed("ci")})},
                  std::nullopt,
                  "passed",
                  3},
        ReadyCase{"passes_with_a_skip", {status_checks({skipped("ci")})}, std::nullopt, "passed-with-skipped", 1},
        ReadyCase{"fails", {status_checks({pending("ci")}), status_checks({failed("ci")})},
                  ErrorKind::RequiredCheckFailed, "", 2},
        ReadyCase{"pending_until_the_time_out", {status_checks({pending("ci")})}, ErrorKind::ChecksUnsettled, "", 11},
        ReadyCase{"only_runs_of_other_names", {status_checks({passed("docs")})}, ErrorKind::ChecksUnsettled, "", 11},
        ReadyCase{"runs_only_on_another_commit",
                  {status_checks({host_check("ci", "completed", "success", "h0")})},
                  ErrorKind::ChecksUnsettled,
                  "",
                  11}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- draft mode ----

TEST_F(RequiredChecksWaitTest, ADraftWithNoRequiredChecksSettlesOnTheFirstPass) {
  // "docs" is still running, but nothing requires it, so it does not hold the draft up.
  host.checks = {status_checks({pending("docs")})};
  auto settled = watch_required_checks(watch, stream, true);
  ASSERT_TRUE(settled.ok()) << settled.error().fmt();
  EXPECT_TRUE(*settled);
  EXPECT_EQ(host.check_reads, 1);
  EXPECT_EQ(events("checks-settled").size(), 1u);
}

TEST_F(RequiredChecksWaitTest, ADraftWhoseChecksPassWithinTheGraceIsSettledAsADraft) {
  declare({"ci", "lint"});
  // Reads fall at 0, 30 and 60s. The second has "ci" passed but "lint" pending, so the watch goes
  // on; the third has both, well inside the 120s grace.
  host.checks = {status_checks({pending("ci")}), status_checks({passed("ci"), pending("lint")}),
                 status_checks({passed("ci"), passed("lint")})};
  auto settled = watch_required_checks(watch, stream, true);
  ASSERT_TRUE(settled.ok()) << settled.error().fmt();
  EXPECT_TRUE(*settled);
  EXPECT_EQ(elapsed(), 60s);
  EXPECT_TRUE(host.readied.empty()) << "nothing is lifted here";
  EXPECT_EQ(events("checks-settled").size(), 1u);
}

// The grace only delays a lift. A failure is already a verdict, so the first read ends the watch.
TEST_F(RequiredChecksWaitTest, AFailureOnTheDraftEndsItAtOnceInsideTheGrace) {
  declare({"ci"});
  host.checks = {status_checks({failed("ci")})};
  auto settled = watch_required_checks(watch, stream, true);
  ASSERT_FALSE(settled.ok());
  EXPECT_EQ(settled.error().kind(), ErrorKind::RequiredCheckFailed);
  EXPECT_EQ(elapsed(), 0s);
}

// A pending check has started and may still end by itself, so it is no ground for a lift. Passing
// the 120s grace changes nothing, and only the 600s limit ends the wait.
TEST_F(RequiredChecksWaitTest, APendingCheckPastTheGraceIsPolledUntilTheTimeOutAndNeverLifted) {
  declare({"ci"});
  watch.time_limit = 600s;
  host.checks = {status_checks({pending("ci")})};
  auto settled = watch_required_checks(watch, stream, true);
  ASSERT_FALSE(settled.ok());
  EXPECT_EQ(settled.error().kind(), ErrorKind::ChecksUnsettled);
  EXPECT_EQ(settled.error().message().rfind(
                "the host had not settled its required checks on https://github.com/o/n/pull/7 within 600s", 0),
            0u);
  EXPECT_GE(elapsed(), 600s);
  EXPECT_TRUE(host.readied.empty());
  EXPECT_EQ(host.activity_reads, 0) << "the running test is not even asked while a check is pending";
}

TEST_F(RequiredChecksWaitTest, ABadGraceSettingIsInvalidInputBeforeAnyRead) {
  // Overrides the fixture's ScopedEnv for this test. Zero check reads afterwards show that the
  // setting is validated before the host is asked.
  ScopedEnv bad("KORVEL_DRAFT_CHECKS_GRACE_SECONDS", "0");
  auto settled = watch_required_checks(watch, stream, true);
  ASSERT_FALSE(settled.ok());
  EXPECT_EQ(settled.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(settled.error().message().find("KORVEL_DRAFT_CHECKS_GRACE_SECONDS"), std::string::npos);
  EXPECT_EQ(host.check_reads, 0);
}

TEST_F(RequiredChecksWaitTest, ACancellationWhileWaitingEndsIt) {
  declare({"ci"});
  host.checks = {status_checks({pending("ci")})};
  int asked = 0;
  // False for the first five questions and true from the sixth. Ending in under 30s, less than one
  // poll interval, shows that the watch asks several times during one sleep.
  watch.cancelled = [&] { return ++asked > 5; };
  auto settled = watch_required_checks(watch, stream, true);
  ASSERT_FALSE(settled.ok());
  EXPECT_EQ(settled.error().kind(), ErrorKind::PublicationCancelled);
  EXPECT_LT(elapsed(), 30s) << "asked between slices of the sleep";
}

class DraftLiftTest : public RequiredChecksWaitTest {
 protected:
  LiftingHost lifting;
  DraftLiftTest() {
    lifting.clock = [this] { return now; };
    lifting.log = host.log;
    // From here on the watch no longer looks at `host`, so declare() and declaration_unreadable()
    // have no effect on it; tests on this fixture set lifting.declaration instead.
    watch.host = &lifting;
  }
};

// No run appears before the lift. When the grace ends, the first activity answer shows CI at work
// on h1, which puts the lift off; the next shows nothing, and the lift follows once the quiet
// period has passed as well. The run that then appears is new, so the watch settles as for a ready
// change.
TEST_F(DraftLiftTest, ChecksThatNeverStartAreLiftedNoSoonerThanTheGraceAndOnlyOnceNothingRuns) {
  lifting.declaration = host::RequiredCheckDeclaration{{"ci"}, {}};
  lifting.before_lift = status_checks({});
  lifting.after_lift = status_checks({on_head("ci", "completed", "success", "2024-01-01T00:10:00Z")});
  // Something is still going on the head when the grace ends; it stops a poll later.
  lifting.activity = {host::ActionsActivity{"h1", {"CI"}, true}, host::ActionsActivity{"h1", {}, true}};
  testing::internal::CaptureStderr();
  auto settled = watch_required_checks(watch, stream, true);
  const std::string warned = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(settled.ok()) << settled.error().fmt();
  EXPECT_FALSE(*settled) << "lifted, then settled as a ready change";
  ASSERT_TRUE(lifting.lifted_at.has_value());
  EXPECT_GE(*lifting.lifted_at - began, 120s + watch.quiet_period)
      << "after the grace, and not within the quiet interval after work was seen on the head";
  EXPECT_EQ(lifting.readied, (std::vector<std::string>{"7"}));
  EXPECT_NE(warned.find("korvel: warning: https://github.com/o/n/pull/7 was lifted out of its draft before its "
                        "required checks ran on it (ci had not run within 120s"),
            std::string::npos)
      << warned;
  EXPECT_EQ(events("draft-lifted-early").size(), 1u);
  EXPECT_EQ(events("checks-settled").size(), 1u);
}

TEST_F(DraftLiftTest, ASkippedRequiredCheckLiftsTheDraftOnceTheGraceIsOver) {
  // Polls fall at 0, 30 and 60s; 30 is short of the 45s grace, so 60s is the first that may lift.
  ScopedEnv grace("KORVEL_DRAFT_CHECKS_GRACE_SECONDS", "45");
  lifting.declaration = host::RequiredCheckDeclaration{{"ci"}, {}};
  lifting.before_lift = status_checks({skipped("ci")});
  // The skip keeps its start time across the lift, so no new run is seen and the watch ends as not
  // re-run.
  lifting.after_lift = lifting.before_lift;
  // Silences the message only; the lift itself still happens.
  watch.warn_on_early_lift = false;
  testing::internal::CaptureStderr();
  auto settled = watch_required_checks(watch, stream, true);
  const std::string warned = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(settled.ok());
  EXPECT_EQ(settled.error().kind(), ErrorKind::ChecksUnsettled);
  EXPECT_NE(settled.error().message().find("did not re-run after its draft was lifted"), std::string::npos);
  ASSERT_TRUE(lifting.lifted_at.has_value());
  EXPECT_EQ(*lifting.lifted_at - began, 60s) << "the first poll after a grace of 45s";
  EXPECT_EQ(warned.find("was lifted out of its draft"), std::string::npos) << "the rules silenced the warning";
}

// Nothing declared: the declaration is unreadable and the runs carry no required marks.
struct NothingDeclaredCase {
  const char* what;
  std::vector<CheckRun> runs;
  bool settles;  // else it ends unsettled at the time-out
  bool lifts;
};

class DraftNothingDeclaredTest : public DraftLiftTest, public ::testing::WithParamInterface<NothingDeclaredCase> {};

// Without declared names or marks, a failed run cannot be called a required failure, so it ends as
// unsettled, like a pending one. Passing runs settle at 120s and not at the first read, though
// they are green from the start. In these cases a lift happens only when a run was skipped or none
// was reported.
TEST_P(DraftNothingDeclaredTest, SettlesGreenOnlyWhenEveryReportedRunPassed) {
  const auto& c = GetParam();
  lifting.declaration = Error::InvalidInput("HTTP 403");
  lifting.before_lift = unmarked(c.runs);
  lifting.after_lift = lifting.before_lift;
  watch.time_limit = 600s;
  testing::internal::CaptureStderr();
  auto settled = watch_required_checks(watch, stream, true);
  // Called only to end the capture, which keeps the lift warning out of the test output.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(lifting.lifted_at.has_value(), c.lifts);
  if (c.settles) {
    ASSERT_TRUE(settled.ok()) << settled.error().fmt();
    EXPECT_TRUE(*settled);
    EXPECT_EQ(elapsed(), 120s) << "not before the grace is over";
    auto recorded = events("checks-settled");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].payload.find("requirement")->find("read_from")->as_string(), "host-marking");
  } else {
    ASSERT_FALSE(settled.ok());
    EXPECT_EQ(settled.error().kind(), ErrorKind::ChecksUnsettled) << settled.error().fmt();
    EXPECT_TRUE(events("checks-settled").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DraftNothingDeclaredTest,
    ::testing::Values(NothingDeclaredCase{"every_run_passed", {passed("ci"), passed("lint")}, true, false},
                      NothingDeclaredCase{"one_pending", {passed("ci"), pending("lint")}, false, false},
                      NothingDeclaredCase{"one_failed", {passed("ci"), failed("lint")}, false, false},
                      NothingDeclaredCase{"one_skipped", {passed("ci"), skipped("lint")}, false, true},
                      NothingDeclaredCase{"no_run", {}, false, true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(CheckNamesWhere, KeepsTheOrderOfTheStandings) {
  const std::vector<CheckStanding> standings = {{"a", std::nullopt, CheckOutcome::Pending},
                                                {"b", std::nullopt, std::nullopt},
                                                {"c", std::nullopt, CheckOutcome::Failed},
                                                {"d", std::nullopt, CheckOutcome::Pending}};
  // `o` is an optional outcome. Comparing an empty optional with a value gives false, so "b",
  // which has no outcome, is left out here and is found only by the has_value test below.
  EXPECT_EQ(check_names_where(standings, [](const auto& o) { return o == CheckOutcome::Pending; }),
            (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(check_names_where(standings, [](const auto& o) { return !o.has_value(); }), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(check_names_where(standings, [](const auto& o) { return o == CheckOutcome::Skipped; }).empty());
}

}  // namespace
}  // namespace korvel::publish
