#include "publish/required_checks_wait.hpp"

#include <algorithm>
#include <chrono>

#include "host/gh.hpp"
#include "host/standings/github/checks_in_force.hpp"
#include "publish/checks_poll.hpp"
#include "publish/checks_reports.hpp"
#include "publish/publication_utils.hpp"
#include "publish/rerun_watch.hpp"

namespace korvel::publish {

namespace {

constexpr std::string_view kPhrase = "settled its required checks on";

std::optional<std::string> unreadable_reason(const RequiredChecks& required) {
  if (required.state == RequiredChecks::State::Unreadable) return required.reason;
  return std::nullopt;
}

bool outcome_is(const std::optional<CheckOutcome>& outcome, CheckOutcome want) { return outcome == want; }

const CheckRun* first_failed(const std::vector<CheckStanding>& standings) {
  for (const auto& s : standings)
    if (s.outcome == CheckOutcome::Failed && s.run) return &*s.run;
  return nullptr;
}

// One reading of the head and what it says about the required checks.
struct Reading {
  ChecksPoll poll;
  std::vector<CheckRun> runs;
  RequiredChecks in_force;
  std::vector<CheckStanding> standings;
};

Result<Reading> read_once(ChecksWatch& watch, stream::EventStream& stream, const RequiredChecks& declared) {
  KORVEL_TRY_ASSIGN(ChecksPoll poll, poll_change_checks(watch, stream));
  Reading r;
  r.runs = poll.runs.value_or(std::vector<CheckRun>{});
  host::standings::github::ChecksReading marks{r.runs, poll.from_status_checks};
  r.in_force = host::standings::github::required_checks_in_force(declared, &marks);
  r.standings = required_check_standings(r.runs, r.in_force);
  r.poll = std::move(poll);
  return r;
}

// The end of a pass that settled nothing: out of time, or one cancellable poll interval.
Result<void> wait_or_give_up(ChecksWatch& watch, stream::EventStream& stream, const Reading& r) {
  if (watch.clock.now() - watch.watch_start >= watch.time_limit)
    return report_unsettled_checks(watch, stream, r.poll.runs.has_value(), r.standings, r.in_force, kPhrase);
  return wait_before_next_poll(watch);
}

Result<bool> watch_draft(ChecksWatch& watch, stream::EventStream& stream) {
  KORVEL_TRY_ASSIGN(double grace_seconds, host::draft_checks_grace());
  const auto grace = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(grace_seconds));
  const RequiredChecks declared = required_checks_of_watch(watch);
  for (;;) {
    KORVEL_TRY_ASSIGN(Reading r, read_once(watch, stream, declared));
    if (r.in_force.state == RequiredChecks::State::None) {
      record_checks_settled(watch, stream, {}, std::nullopt);
      return true;
    }
    if (const CheckRun* failed = first_failed(r.standings))
      return report_failed_check(watch, stream, r.standings, *failed);
    if (!r.standings.empty() && std::all_of(r.standings.begin(), r.standings.end(), [](const CheckStanding& s) {
          return s.outcome == CheckOutcome::Passed;
        })) {
      record_checks_settled(watch, stream, r.standings, unreadable_reason(r.in_force));
      return true;
    }

    const std::vector<std::string> not_run = check_names_where(r.standings, [](const auto& outcome) {
      return !outcome || outcome_is(outcome, CheckOutcome::Skipped);
    });
    const bool unsettled = !check_names_where(r.standings, [](const auto& outcome) {
                              return outcome_is(outcome, CheckOutcome::Pending) ||
                                     outcome_is(outcome, CheckOutcome::NoVerdict);
                            }).empty();
    const bool nothing_declared = r.standings.empty() && r.in_force.state == RequiredChecks::State::Unreadable;
    const bool in_grace = watch.clock.now() - watch.watch_start < grace;

    bool may_lift = !unsettled && !in_grace && (!not_run.empty() || nothing_declared);
    if (nothing_declared && !in_grace) {
      // Nothing to go by but the runs: green only when every one of them passed; one still
      // going, or one that failed, is waited on until the time runs out.
      if (!r.runs.empty() && std::all_of(r.runs.begin(), r.runs.end(), [](const CheckRun& run) {
            return check_outcome(run) == CheckOutcome::Passed;
          })) {
        record_checks_settled(watch, stream, {}, unreadable_reason(r.in_force));
        return true;
      }
      if (std::any_of(r.runs.begin(), r.runs.end(), [](const CheckRun& run) {
            const CheckOutcome o = check_outcome(run);
            return o != CheckOutcome::Passed && o != CheckOutcome::Skipped;
          }))
        may_lift = false;
    }
    if (may_lift && !checks_still_running(watch, r.poll.runs)) {
      KORVEL_TRY(record_early_lift(watch, stream, not_run, std::chrono::duration<double>(grace_seconds)));
      KORVEL_TRY(watch_post_lift_reruns(watch, stream, r.in_force, r.runs, grace));
      return false;
    }
    KORVEL_TRY(wait_or_give_up(watch, stream, r));
  }
}

Result<bool> watch_ready(ChecksWatch& watch, stream::EventStream& stream) {
  const RequiredChecks declared = required_checks_of_watch(watch);
  for (;;) {
    KORVEL_TRY_ASSIGN(Reading r, read_once(watch, stream, declared));
    // Nothing required settles at once, whether or not the host reported any run: a repository
    // without checks has nothing to wait for.
    const bool settles_without_runs = r.in_force.state == RequiredChecks::State::None;
    if (!r.runs.empty() || settles_without_runs) {
      const ChecksSummary summary = checks_summary(r.standings, r.in_force.state != RequiredChecks::State::None);
      if (std::holds_alternative<records::ChecksFailed>(summary)) {
        if (const CheckRun* failed = first_failed(r.standings))
          return report_failed_check(watch, stream, r.standings, *failed);
      } else if (!std::holds_alternative<records::ChecksPending>(summary)) {
        record_checks_settled(watch, stream, r.standings, unreadable_reason(r.in_force));
        return false;
      }
    }
    KORVEL_TRY(wait_or_give_up(watch, stream, r));
  }
}

}  // namespace

std::vector<std::string> check_names_where(const std::vector<CheckStanding>& standings,
                                           const std::function<bool(const std::optional<CheckOutcome>&)>& test) {
  std::vector<std::string> names;
  for (const auto& s : standings)
    if (test(s.outcome)) names.push_back(s.name);
  return names;
}

Result<bool> watch_required_checks(ChecksWatch& watch, stream::EventStream& stream, bool draft_awaiting_checks) {
  if (draft_awaiting_checks) return watch_draft(watch, stream);
  return watch_ready(watch, stream);
}

}  // namespace korvel::publish
