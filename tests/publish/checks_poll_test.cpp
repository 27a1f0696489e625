#include "publish/checks_poll.hpp"

#include <gtest/gtest.h>

#include "publish/journal_lines.hpp"
#include "publish/watch_world.hpp"
#include "records/json.hpp"

namespace korvel::publish {
namespace {

using test_support::host_check;
using test_support::records_of_kind;
using test_support::status_checks;

class ChecksPollTest : public ::testing::Test, public test_support::WatchWorld {
 protected:
  std::vector<journal::Envelope> change_checks() { return records_of_kind(stream.path, "change-check"); }
  static std::string payload(const journal::Envelope& e) { return records::to_compact(e.payload); }
  static std::string significance(const journal::Envelope& e) { return e.labels.find_extra("significance")->as_string(); }
};

TEST_F(ChecksPollTest, JournalsOnlyRunsThatAppearedOrChanged) {
  auto queued = host_check("build", "queued", std::nullopt, "h1");
  queued.started_at = "2024-01-01T00:00:00Z";
  auto rerun = queued;
  rerun.started_at = "2024-01-01T00:05:00Z";
  host.checks = {status_checks({queued}), status_checks({queued}), status_checks({rerun})};

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(poll_change_checks(watch, stream).ok());
  auto events = change_checks();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(payload(events[0]),
            R"({"name":"build","required":false,"status":"queued","from_status":null,"conclusion":null,"state":"pending"})");
  EXPECT_EQ(payload(events[1]),
            R"({"name":"build","required":false,"status":"queued","from_status":"queued","conclusion":null,"state":"pending"})");
  EXPECT_EQ(host.log_reads, 0) << "no log of a run still going";
}

TEST_F(ChecksPollTest, ACompletedRunHasItsLogAttached) {
  host.log = [](const std::string& name) -> Result<journal::ArtifactRef> {
    return journal::ArtifactRef{"art-" + name, "log", 99};
  };
  host.checks = {status_checks({host_check("build", "completed", "success")})};
  auto poll = poll_change_checks(watch, stream);
  ASSERT_TRUE(poll.ok());
  ASSERT_TRUE(poll->runs.has_value());
  EXPECT_TRUE(poll->from_status_checks);
  auto events = change_checks();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].artifacts.size(), 1u);
  EXPECT_EQ(events[0].artifacts[0], (journal::ArtifactRef{"art-build", "log", 0}));
  EXPECT_EQ(*events[0].payload.find("from_status"), records::Value(nullptr));
  ASSERT_EQ(watch.logs.size(), 1u);
  EXPECT_EQ(watch.logs[0].id, "art-build");
}

TEST_F(ChecksPollTest, AFailedLogFetchWarnsAndStillJournals) {
  host.checks = {status_checks({host_check("lint\x1b", "completed", "failure")})};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(poll_change_checks(watch, stream).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "korvel: warning: check \"lint\\u{1b}\" on https://github.com/o/n/pull/7 is recorded without its log: no log "
            "of lint\x1b\n");
  auto events = change_checks();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].artifacts.empty());
  EXPECT_TRUE(watch.logs.empty());
}

TEST_F(ChecksPollTest, RunsOnOtherCommitsOnlyAreAbsent) {
  host.checks = {status_checks({host_check("build", "completed", "success", "old")}), host::ChangeChecks{}};
  auto elsewhere = poll_change_checks(watch, stream);
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_FALSE(elsewhere->runs.has_value());
  auto nothing = poll_change_checks(watch, stream);
  ASSERT_TRUE(nothing.ok());
  ASSERT_TRUE(nothing->runs.has_value());
  EXPECT_TRUE(nothing->runs->empty());
  EXPECT_FALSE(nothing->from_status_checks);
  EXPECT_TRUE(change_checks().empty());
}

TEST_F(ChecksPollTest, TwoRunsOfOneNameCompareWithTheSnapshotInForce) {
  host.checks = {status_checks({host_check("build", "queued", std::nullopt), host_check("build", "queued", std::nullopt),
                                host_check("build", "in_progress", std::nullopt)})};
  ASSERT_TRUE(poll_change_checks(watch, stream).ok());
  auto events = change_checks();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload.find("from_status")->as_string(), "queued");
  EXPECT_EQ(watch.seen.size(), 1u);
  EXPECT_EQ(watch.seen[0].status, "in_progress");
}

TEST_F(ChecksPollTest, AHostErrorIsReturnedAndNothingJournaled) {
  host.checks = {Error::InvalidInput("gh pr view failed")};
  auto poll = poll_change_checks(watch, stream);
  ASSERT_FALSE(poll.ok());
  EXPECT_EQ(poll.error().message(), "gh pr view failed");
  EXPECT_TRUE(change_checks().empty());
}

TEST_F(ChecksPollTest, RequiredForTheJournalFollowsTheDeclarationWhenHeld) {
  auto failed = host_check("build", "completed", "failure");
  auto marked = host_check("docs", "completed", "failure");
  marked.required = true;
  host.checks = {status_checks({failed, marked})};
  watch.required = RequiredChecks::declared({"build"});
  ASSERT_TRUE(poll_change_checks(watch, stream).ok());
  auto events = change_checks();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(significance(events[0]), "blocker");
  EXPECT_EQ(significance(events[1]), "progress") << "the declaration, not the mark, decides";
  EXPECT_EQ(events[1].payload.find("required")->as_bool(), true) << "the payload keeps the host's mark";
}

TEST_F(ChecksPollTest, RequiredChecksAreReadOnceAndRefusalsKeepTheirReason) {
  struct Case {
    const char* what;
    Result<host::RequiredCheckDeclaration> answer;
    RequiredChecks want;
  };
  host::RequiredCheckDeclaration named{{"build", "lint"}, {{"403", host::RequiredCheckSource::Rulesets}}};
  host::RequiredCheckDeclaration unread_both{
      {},
      {{"b", host::RequiredCheckSource::ClassicBranchProtection}, {"a", host::RequiredCheckSource::Rulesets}}};
  host::RequiredCheckDeclaration unread_one{{}, {{"x", host::RequiredCheckSource::ClassicBranchProtection}}};
  const std::vector<Case> cases = {
      {"refused", Error::InvalidInput("gh api failed: HTTP 502"),
       RequiredChecks::unreadable("the host would not say which checks a merge into main requires: gh api failed: HTTP 502")},
      {"names", named, RequiredChecks::declared({"build", "lint"})},
      {"nothing", host::RequiredCheckDeclaration{}, RequiredChecks::none()},
      {"both unread", unread_both,
       RequiredChecks::unreadable("the host could not read the repository's rulesets or classic branch protection for "
                                  "which checks a merge into main requires")},
      {"one unread", unread_one,
       RequiredChecks::unreadable("the host could not read classic branch protection for which checks a merge into "
                                  "main requires")},
  };
  for (const auto& c : cases) {
    watch.required.reset();
    host.declaration_reads = 0;
    host.declaration = c.answer;
    EXPECT_EQ(required_checks_of_watch(watch), c.want) << c.what;
    host.declaration = host::RequiredCheckDeclaration{{"other"}, {}};
    EXPECT_EQ(required_checks_of_watch(watch), c.want) << c.what;
    EXPECT_EQ(host.declaration_reads, 1) << c.what;
  }
}

TEST_F(ChecksPollTest, StillRunningAsksTheHostOnlyWhenNothingElseSays) {
  const std::optional<std::vector<CheckRun>> going = std::vector<CheckRun>{host_check("b", "in_progress", std::nullopt)};
  const std::optional<std::vector<CheckRun>> done = std::vector<CheckRun>{host_check("b", "completed", "skipped")};
  EXPECT_TRUE(checks_still_running(watch, going));
  EXPECT_EQ(host.activity_reads, 0);

  host.activity = {host::ActionsActivity{"h1", {"CI"}, true}, host::ActionsActivity{"h1", {}, true}};
  EXPECT_TRUE(checks_still_running(watch, done));
  EXPECT_EQ(watch.quiet_since, now);
  now += std::chrono::seconds(299);
  EXPECT_TRUE(checks_still_running(watch, done)) << "within the quiet period";
  EXPECT_EQ(host.activity_reads, 1);
  now += std::chrono::seconds(1);
  EXPECT_FALSE(checks_still_running(watch, std::nullopt));
  EXPECT_FALSE(watch.quiet_since.has_value());

  host.activity = {host::ActionsActivity{"other", {"CI"}, true}};
  EXPECT_FALSE(checks_still_running(watch, done)) << "work on another commit is not a re-run of this head";
  host.activity = {Error::InvalidInput("gh api failed")};
  watch.quiet_since = now - std::chrono::hours(1);
  EXPECT_FALSE(checks_still_running(watch, done));
  EXPECT_FALSE(watch.quiet_since.has_value());
}

TEST_F(ChecksPollTest, WaitSleepsInSlicesOfAtMostATenthOfASecond) {
  watch.poll_interval = std::chrono::milliseconds(250);
  ASSERT_TRUE(wait_before_next_poll(watch).ok());
  EXPECT_EQ(slept, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(100), std::chrono::milliseconds(100),
                                                          std::chrono::milliseconds(50)}));
}

TEST_F(ChecksPollTest, CancellationEndsTheWaitWithinOneSlice) {
  int asked = 0;
  watch.cancelled = [&] { return ++asked == 3; };
  auto waited = wait_before_next_poll(watch);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().exit_code(), 75);
  EXPECT_EQ(waited.error().message(),
            "the caller cancelled the publication while it watched https://github.com/o/n/pull/7 at h1. Nothing was "
            "undone: the branch stays where it is, any change request stays open, and publishing the session again "
            "continues it");
  EXPECT_EQ(slept.size(), 2u);

  slept.clear();
  watch.cancelled = [] { return true; };
  EXPECT_FALSE(wait_before_next_poll(watch).ok());
  EXPECT_TRUE(slept.empty()) << "asked before the first sleep";
}

TEST_F(ChecksPollTest, SettlingIsRecordedOnceWithItsGateRun) {
  std::vector<CheckStanding> standings = {
      {"build", host_check("build", "completed", "success"), CheckOutcome::Passed},
      {"docs", host_check("docs", "completed", "skipped"), CheckOutcome::Skipped},
  };
  wall += std::chrono::milliseconds(1500);
  testing::internal::CaptureStderr();
  record_checks_settled(watch, stream, standings, std::string("the rulesets could not be read"));
  record_checks_settled(watch, stream, standings, std::string("the rulesets could not be read"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "korvel: warning: the required checks on https://github.com/o/n/pull/7 were read from the host's own "
            "per-check marking, because the declaration could not be read: the rulesets could not be read. The host's "
            "merge path still rules on any merge\n");
  auto settled = records_of_kind(stream.path, "checks-settled");
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(records::to_compact(settled[0].payload),
            R"({"url":"https://github.com/o/n/pull/7","id":"7","head":"h1","verdict":"passed-with-skipped",)"
            R"("skipped":["docs"],"requirement":{"read_from":"host-marking","because":"the rulesets could not be read"}})");
  EXPECT_EQ(settled[0].labels.find_extra("significance")->as_string(), "milestone");
  auto gates = records_of_kind(stream.path, "gate-run");
  ASSERT_EQ(gates.size(), 1u);
  EXPECT_EQ(gates[0].payload.find("verdict")->as_string(), "passed-with-skipped");
  EXPECT_EQ(gates[0].payload.find("seconds")->as_float(), 1.5);
}

TEST_F(ChecksPollTest, OnlyTheFirstGateRunOfAWatchIsRecorded) {
  std::vector<CheckStanding> standings = {{"build", std::nullopt, std::nullopt}};
  record_required_checks_gate(watch, stream, gate_run::GateVerdict::Failed, standings);
  record_required_checks_gate(watch, stream, gate_run::GateVerdict::NoVerdict, standings);
  auto gates = records_of_kind(stream.path, "gate-run");
  ASSERT_EQ(gates.size(), 1u);
  EXPECT_EQ(gates[0].payload.find("verdict")->as_string(), "failed");
  EXPECT_EQ(records::to_compact(*gates[0].payload.find("checks")),
            R"([{"name":"build","required":true,"started_at":null,"completed_at":null,"conclusion":null}])");
}

}  // namespace
}  // namespace korvel::publish
