#pragma once
// How the checks the host runs on a change request are judged: the outcome of one run, the
// standing of each required check, and the verdict over them. The check watch, the gate-run
// record, the status report and the host's standings read all judge through these, so one
// classification gives one answer everywhere.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_values.hpp"
#include "host/standings/github/declarations.hpp"
#include "journal/kinds.hpp"
#include "records/types.hpp"

namespace korvel::publish {

// One check run as the host reported it.
using CheckRun = host::HostCheck;
// passed, failed, skipped, pending, no-verdict (the journal's own vocabulary).
using CheckOutcome = journal::CheckOutcome;
// none, a declared set of names (sorted), or unreadable with a reason.
using RequiredChecks = host::standings::github::RequiredChecks;
using ChecksSummary = records::ChecksSummary;

// "passed", "failed", "skipped", "pending" or "no-verdict".
std::string_view outcome_word(CheckOutcome outcome);

// The standing of one required check: the run chosen for it, and its outcome; both absent
// when no run of that name was reported yet.
struct CheckStanding {
  std::string name;
  std::optional<CheckRun> run;
  std::optional<CheckOutcome> outcome;
  friend bool operator==(const CheckStanding&, const CheckStanding&) = default;
};

// Whether the status is "completed" in any mix of letter case; nothing is trimmed.
bool check_is_completed(const CheckRun& run);
CheckOutcome check_outcome(const CheckRun& run);

// One standing per required name in byte order: the declared set, or for an unreadable
// requirement the names of the runs the host marks required; none for none. Of several runs
// of one name the one ranked lowest in failed, pending, passed, no-verdict, skipped wins, the
// earliest reported on a tie.
std::vector<CheckStanding> required_check_standings(const std::vector<CheckRun>& runs, const RequiredChecks& required);

std::vector<std::string> skipped_check_names(const std::vector<CheckStanding>& standings);
ChecksSummary checks_summary(const std::vector<CheckStanding>& standings, bool requirement_in_force);

// The verdict over a change request's required checks, as the standings read reports it. An
// unreadable declaration counts only while no run is reported or some run is marked required.
ChecksSummary required_checks_of_change(const std::vector<CheckRun>& runs, const RequiredChecks& declared);

}  // namespace korvel::publish
