/*
 * Tests what happens after a draft is lifted: watch_post_lift_reruns is given the runs seen during
 * the draft and must tell a real re-run from one of those reported again. run_is_new makes that
 * distinction by start time, required_check_standings folds runs into one standing per name, and
 * the fixture plays scripted polls against the whole watch. Two limits are in play: the bound, for
 * a new run to appear, and watch.time_limit, for everything. Both end in ChecksUnsettled, so the
 * tests tell them apart by message or elapsed time.
 */
#include "publish/rerun_watch.hpp"

#include <gtest/gtest.h>

#include "publish/journal_lines.hpp"
#include "publish/watch_world.hpp"

namespace korvel::publish {
namespace {

using namespace std::chrono_literals;
using test_support::host_check;
using test_support::records_of_kind;
using test_support::status_checks;

// Runs are marked required unless told otherwise, so a test in which nothing is marked must pass
// false.
CheckRun started(std::string name, std::string status, std::optional<std::string> conclusion,
                 std::optional<std::string> at, bool required = true) {
  auto run = host_check(std::move(name), std::move(status), std::move(conclusion), "h1");
  run.started_at = std::move(at);
  run.required = required;
  return run;
}

TEST(RunIsNew, ComparesWithTheEarlierRunsOfItsName) {
  const std::vector<CheckRun> earlier = {started("ci", "completed", "skipped", "2024-01-01T00:00:00Z"),
                                         started("lint", "completed", "skipped", std::nullopt)};
  struct Case {
    const char* what;
    CheckRun run;
    std::vector<CheckRun> earlier;
    bool want;
  };
  // A name with no earlier run is new whatever its start. For a name already seen, the start must
  // be present and differ from the earlier one: "ci" at 00:09 against 00:00 is new. The year-one
  // date counts as no start, and a run without a start cannot be told from the earlier one, so it
  // is not new.
  const std::vector<Case> cases = {
      {"nothing earlier", started("ci", "queued", std::nullopt, std::nullopt), {}, true},
      {"a name not seen", started("docs", "queued", std::nullopt, std::nullopt), earlier, true},
      {"no start, name seen", started("ci", "queued", std::nullopt, std::nullopt), earlier, false},
      {"the zero date, name seen", started("ci", "queued", std::nullopt, "0001-01-01T00:00:00Z"), earlier, false},
      {"the same start", started("ci", "completed", "success", "2024-01-01T00:00:00Z"), earlier, false},
      {"another start", started("ci", "completed", "success", "2024-01-01T00:09:00Z"), earlier, true},
      {"a start where the earlier had none", started("lint", "queued", std::nullopt, "2024-01-01T00:09:00Z"), earlier,
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(run_is_new(c.run, c.earlier), c.want) << c.what;
}

// With the declaration unreadable, the host's required marks are the fallback. One unmarked run
// gives no standing; two marked runs of "ci", one passed and one failed, give a single standing
// that counts as failed.
TEST(RequiredCheckStandings, AnUnreadableDeclarationWithNothingMarkedGivesNoStandings) {
  const std::vector<CheckRun> runs = {started("ci", "completed", "success", std::nullopt, false)};
  EXPECT_TRUE(required_check_standings(runs, RequiredChecks::unreadable("r")).empty());
  const std::vector<CheckRun> twice = {started("ci", "completed", "success", std::nullopt),
                                       started("ci", "completed", "failure", std::nullopt)};
  auto one = required_check_standings(twice, RequiredChecks::unreadable("r"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].outcome, CheckOutcome::Failed);
}

class RerunWatchTest : public ::testing::Test, public test_support::WatchWorld {
 protected:
  const std::string draft_start = "2024-01-01T00:00:00Z";
  const std::string rerun_start = "2024-01-01T00:10:00Z";
  // The baseline that later polls are compared with. It is declared after draft_start because
  // members are initialised in declaration order and this one reads it.
  std::vector<CheckRun> draft_runs = {started("ci", "completed", "skipped", draft_start)};
  std::chrono::steady_clock::time_point began = now;

  RerunWatchTest() {
    host.log = [](const std::string& name) -> Result<journal::ArtifactRef> {
      return journal::ArtifactRef{"art-" + name, "log", 0};
    };
  }
  Result<void> run(const RequiredChecks& required, std::chrono::nanoseconds bound = 120s) {
    return watch_post_lift_reruns(watch, stream, required, draft_runs, bound);
  }
  std::size_t settled() { return records_of_kind(stream.path, "checks-settled").size(); }
  std::chrono::nanoseconds elapsed() const { return now - began; }
};

TEST_F(RerunWatchTest, ARerunThatPassesSettlesIt) {
  // The first poll repeats the draft's skip and counts for nothing; the second brings a run with a
  // new start, still going; the third shows it passed.
  host.checks = {status_checks(draft_runs), status_checks({started("ci", "in_progress", std::nullopt, rerun_start)}),
                 status_checks({started("ci", "completed", "success", rerun_start)})};
  auto done = run(RequiredChecks::declared({"ci"}));
  ASSERT_TRUE(done.ok()) << done.error().fmt();
  EXPECT_EQ(settled(), 1u);
  EXPECT_EQ(host.check_reads, 3);
}

// The bound is looked at when polling, so with polls 30s apart a bound of 120s must end the watch
// before 150s.
TEST_F(RerunWatchTest, TheDraftRunReportedAgainIsNoRerunAndEndsUnsettledOnceTheBoundIsOver) {
  host.checks = {status_checks(draft_runs)};
  auto done = run(RequiredChecks::declared({"ci"}), 120s);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind(), ErrorKind::ChecksUnsettled);
  EXPECT_GE(elapsed(), 120s) << "never before the bound";
  EXPECT_LT(elapsed(), 150s) << "at the first poll after it";
  EXPECT_EQ(done.error().message().rfind(
                "the required checks on https://github.com/o/n/pull/7 did not re-run after its draft was lifted: no run "
                "the host attached to h1 after the lift appeared within 120s and nothing on it is still running, while "
                "the runs from while it was a draft were skipped or never started, which is not a verdict. Run the "
                "required checks on drafts: ",
                0),
            0u)
      << done.error().message();
  EXPECT_NE(done.error().message().find("at the cost of one more run per lift; or run the checks by hand"),
            std::string::npos);
  // The failed wait is still journalled: one gate-run and no checks-settled.
  auto gates = records_of_kind(stream.path, "gate-run");
  ASSERT_EQ(gates.size(), 1u);
  EXPECT_EQ(settled(), 0u);
}

TEST_F(RerunWatchTest, TheBoundIsWrittenWithItsFractionOnlyWhenItHasOne) {
  host.checks = {status_checks(draft_runs)};
  // 1500ms is written as 1.5s, whereas the whole 120s above has no decimal part.
  auto done = run(RequiredChecks::declared({"ci"}), 1500ms);
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().message().find("appeared within 1.5s and"), std::string::npos) << done.error().message();
}

TEST_F(RerunWatchTest, WhileSomethingStillRunsItPollsOnUntilTheOverallTimeout) {
  watch.time_limit = 600s;
  host.checks = {status_checks(draft_runs)};
  // Work is still going on the head, so a re-run may yet appear and the 120s bound does not end
  // the watch; the 600s limit does.
  host.activity = {host::ActionsActivity{"h1", {"CI"}, true}};
  auto done = run(RequiredChecks::declared({"ci"}), 120s);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind(), ErrorKind::ChecksUnsettled);
  EXPECT_EQ(done.error().message().rfind("the host had not settled its required checks on https://github.com/o/n/pull/7 "
                                         "within 600s",
                                         0),
            0u)
      << done.error().message();
  EXPECT_GE(elapsed(), 600s);
  EXPECT_EQ(watch.skipped, (std::vector<std::string>{"ci"})) << "the draft-period skip is kept for merge arming";
}

TEST_F(RerunWatchTest, ARerunThatFailsEndsItAtOnce) {
  // This start differs from the draft run's, so the failure is a verdict on the lifted change and
  // the first read ends the watch.
  host.checks = {status_checks({started("ci", "completed", "failure", rerun_start)})};
  auto done = run(RequiredChecks::declared({"ci"}));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind(), ErrorKind::RequiredCheckFailed);
  EXPECT_EQ(elapsed(), 0s);
}

TEST_F(RerunWatchTest, AMissingStandingNeverSettlesIt) {
  watch.time_limit = 300s;
  // A passing "ci" alone is not enough: "lint" is declared and has no run, and the error names it.
  host.checks = {status_checks({started("ci", "completed", "success", rerun_start)})};
  auto done = run(RequiredChecks::declared({"ci", "lint"}));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind(), ErrorKind::ChecksUnsettled);
  EXPECT_NE(done.error().message().find("\"lint\" (no run yet)"), std::string::npos) << done.error().message();
  EXPECT_EQ(settled(), 0u);
}

TEST_F(RerunWatchTest, ANewRunOfANameNotRequiredDoesNotCount) {
  watch.time_limit = 300s;
  // "docs" has a new start but is not required, while "ci" is only the draft's run again, so the
  // watch ends as if nothing had re-run.
  host.checks = {status_checks({draft_runs[0], started("docs", "completed", "success", rerun_start, false)})};
  auto done = run(RequiredChecks::declared({"ci"}), 60s);
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().message().find("did not re-run after its draft was lifted"), std::string::npos)
      << done.error().message();
}

// With nothing declared and nothing marked required, the runs themselves are all there is.
struct NothingDeclaredCase {
  const char* what;
  std::vector<CheckRun> runs;
  bool settles;
};

class RerunWatchNothingDeclaredTest : public RerunWatchTest,
                                      public ::testing::WithParamInterface<NothingDeclaredCase> {};

TEST_P(RerunWatchNothingDeclaredTest, SettlesOnlyWhenEveryReportedRunPassed) {
  const auto& c = GetParam();
  watch.time_limit = 300s;
  host.checks = {status_checks(c.runs)};
  // With no names and no marks to go by, every new run must pass. The draft's skip of "ci" is set
  // aside in the second case because "test" passed. A failure is not called a required failure
  // here, so it is polled to the 300s limit; the default 120s bound does not end it, as a new run
  // did appear.
  auto done = run(RequiredChecks::unreadable("the host could not read the repository's rulesets"));
  if (c.settles) {
    ASSERT_TRUE(done.ok()) << done.error().fmt();
    EXPECT_EQ(settled(), 1u);
    EXPECT_EQ(elapsed(), 0s);
  } else {
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind(), ErrorKind::ChecksUnsettled);
    EXPECT_GE(elapsed(), 300s) << "polled until the time-out";
    EXPECT_EQ(settled(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RerunWatchNothingDeclaredTest,
    ::testing::Values(
        NothingDeclaredCase{"passed", {started("ci", "completed", "success", "2024-01-01T00:10:00Z", false)}, true},
        NothingDeclaredCase{"passed beside the draft's skip",
                            {started("ci", "completed", "skipped", "2024-01-01T00:00:00Z", false),
                             started("test", "completed", "success", "2024-01-01T00:10:00Z", false)},
                            true},
        NothingDeclaredCase{"pending", {started("ci", "in_progress", std::nullopt, "2024-01-01T00:10:00Z", false)}, false},
        NothingDeclaredCase{"failed", {started("ci", "completed", "failure", "2024-01-01T00:10:00Z", false)}, false},
        NothingDeclaredCase{"one passed, one failed",
                            {started("ci", "completed", "success", "2024-01-01T00:10:00Z", false),
                             started("lint", "completed", "failure", "2024-01-01T00:10:00Z", false)},
                            false}),
    [](const auto& info) {
      std::string name = info.param.what;
      // Googletest accepts only alphanumerics and underscores in these names, so "one passed, one
      // failed" becomes one_passed__one_failed. The cast is needed because std::isalnum is
      // undefined for negative char values.
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(RerunWatchTest, ACancellationEndsIt) {
  host.checks = {status_checks(draft_runs)};
  host.activity = {host::ActionsActivity{"h1", {"CI"}, true}};
  int asked = 0;
  // True from the fourth question on, so the watch is already under way when it is cancelled.
  watch.cancelled = [&] { return ++asked > 3; };
  auto done = run(RequiredChecks::declared({"ci"}));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind(), ErrorKind::PublicationCancelled);
}

}  // namespace
}  // namespace korvel::publish
