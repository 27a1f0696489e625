#include "publish/rerun_watch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "policy/rules.hpp"
#include "publish/checks_poll.hpp"
#include "publish/checks_reports.hpp"
#include "publish/publication_utils.hpp"

namespace korvel::publish {

namespace {

std::optional<std::string> start_of(const CheckRun& run) {
  if (!run.started_at || run.started_at->empty() || run.started_at->rfind("0001-01-01", 0) == 0) return std::nullopt;
  return run.started_at;
}

bool passed_or_skipped(const CheckStanding& s) {
  return s.outcome == CheckOutcome::Passed || s.outcome == CheckOutcome::Skipped;
}

std::optional<std::string> unreadable_reason(const RequiredChecks& required) {
  if (required.state == RequiredChecks::State::Unreadable) return required.reason;
  return std::nullopt;
}

}  // namespace

bool run_is_new(const CheckRun& run, const std::vector<CheckRun>& earlier) {
  const auto start = start_of(run);
  bool named = false;
  for (const auto& before : earlier) {
    if (before.name != run.name) continue;
    named = true;
    if (start && start_of(before) == start) return false;
  }
  if (!named) return true;
  return start.has_value();
}

Result<void> watch_post_lift_reruns(ChecksWatch& watch, stream::EventStream& stream, const RequiredChecks& required,
                                    const std::vector<CheckRun>& draft_runs, std::chrono::nanoseconds bound) {
  const auto started = watch.clock.now();
  for (;;) {
    KORVEL_TRY_ASSIGN(ChecksPoll poll, poll_change_checks(watch, stream));
    const std::vector<CheckRun> runs = poll.runs.value_or(std::vector<CheckRun>{});

    // A run skipped while the change was a draft says nothing about the change as it is now.
    std::vector<CheckRun> kept;
    for (const auto& run : runs)
      if (run_is_new(run, draft_runs) || check_outcome(run) != CheckOutcome::Skipped) kept.push_back(run);
    const std::vector<CheckStanding> standings = required_check_standings(kept, required);

    for (const auto& s : standings)
      if (s.outcome == CheckOutcome::Failed && s.run) return report_failed_check(watch, stream, standings, *s.run);

    const bool rerun = std::any_of(runs.begin(), runs.end(), [&](const CheckRun& run) {
      if (!run_is_new(run, draft_runs)) return false;
      return standings.empty() || std::any_of(standings.begin(), standings.end(),
                                              [&](const CheckStanding& s) { return s.name == run.name; });
    });
    if (rerun) {
      // With no required check to go by, only a head whose every run passed is green.
      const bool green = standings.empty()
                             ? std::all_of(kept.begin(), kept.end(),
                                           [](const CheckRun& r) { return check_outcome(r) == CheckOutcome::Passed; })
                             : std::all_of(standings.begin(), standings.end(), passed_or_skipped);
      if (green) {
        record_checks_settled(watch, stream, standings, unreadable_reason(required));
        return ok();
      }
    } else if (watch.clock.now() - started >= bound && !checks_still_running(watch, poll.runs)) {
      record_required_checks_gate(watch, stream, gate_run::GateVerdict::NoVerdict, standings);
      return Error::ChecksUnsettled(fmt::format(
          "the required checks on {} did not re-run after its draft was lifted: no run the host attached to {} after "
          "the lift appeared within {}s and nothing on it is still running, while the runs from while it was a draft "
          "were skipped or never started, which is not a verdict. {}; or run the checks by hand",
          watch.change.url.href(), watch.head,
          policy::number_text(std::chrono::duration<double>(bound).count()), draft_checks_advice()));
    }

    if (watch.clock.now() - watch.watch_start >= watch.time_limit) {
      Error unsettled = report_unsettled_checks(watch, stream, poll.runs.has_value(), standings, required,
                                                "settled its required checks on");
      for (auto& name : skipped_check_names(required_check_standings(runs, required)))
        if (std::find(watch.skipped.begin(), watch.skipped.end(), name) == watch.skipped.end())
          watch.skipped.push_back(std::move(name));
      return unsettled;
    }
    KORVEL_TRY(wait_before_next_poll(watch));
  }
}

}  // namespace korvel::publish
