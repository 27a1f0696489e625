#include "publish/checks_verdict.hpp"

#include <algorithm>
#include <set>

namespace korvel::publish {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Lower is more telling: a failure outweighs anything, a skip outweighs nothing.
int rank(CheckOutcome outcome) {
  switch (outcome) {
    case CheckOutcome::Failed: return 0;
    case CheckOutcome::Pending: return 1;
    case CheckOutcome::Passed: return 2;
    case CheckOutcome::NoVerdict: return 3;
    case CheckOutcome::Skipped: return 4;
  }
  return 4;
}

}  // namespace

std::string_view outcome_word(CheckOutcome outcome) {
  switch (outcome) {
    case CheckOutcome::Passed: return "passed";
    case CheckOutcome::Failed: return "failed";
    case CheckOutcome::Skipped: return "skipped";
    case CheckOutcome::Pending: return "pending";
    case CheckOutcome::NoVerdict: return "no-verdict";
  }
  return "failed";
}

bool check_is_completed(const CheckRun& run) { return ascii_lowered(run.status) == "completed"; }

CheckOutcome check_outcome(const CheckRun& run) {
  if (!check_is_completed(run)) return CheckOutcome::Pending;
  if (!run.conclusion || run.conclusion->empty()) return CheckOutcome::Failed;
  const std::string conclusion = ascii_lowered(*run.conclusion);
  if (conclusion == "success" || conclusion == "neutral") return CheckOutcome::Passed;
  if (conclusion == "skipped") return CheckOutcome::Skipped;
  if (conclusion == "stale" || conclusion == "cancelled") return CheckOutcome::NoVerdict;
  return CheckOutcome::Failed;
}

std::vector<CheckStanding> required_check_standings(const std::vector<CheckRun>& runs, const RequiredChecks& required) {
  std::set<std::string> names;
  switch (required.state) {
    case RequiredChecks::State::None: break;
    case RequiredChecks::State::Declared: names.insert(required.names.begin(), required.names.end()); break;
    case RequiredChecks::State::Unreadable:
      for (const auto& run : runs)
        if (run.required) names.insert(run.name);
      break;
  }
  std::vector<CheckStanding> standings;
  standings.reserve(names.size());
  for (const auto& name : names) {
    CheckStanding standing{name, std::nullopt, std::nullopt};
    for (const auto& run : runs) {
      if (run.name != name) continue;
      const CheckOutcome outcome = check_outcome(run);
      if (!standing.outcome || rank(outcome) < rank(*standing.outcome)) {
        standing.run = run;
        standing.outcome = outcome;
      }
    }
    standings.push_back(std::move(standing));
  }
  return standings;
}

std::vector<std::string> skipped_check_names(const std::vector<CheckStanding>& standings) {
  std::vector<std::string> names;
  for (const auto& s : standings)
    if (s.outcome == CheckOutcome::Skipped) names.push_back(s.name);
  return names;
}

ChecksSummary checks_summary(const std::vector<CheckStanding>& standings, bool requirement_in_force) {
  std::vector<std::string> failed;
  for (const auto& s : standings)
    if (s.outcome == CheckOutcome::Failed) failed.push_back(s.name);
  if (!failed.empty()) return records::ChecksFailed{std::move(failed)};
  if (standings.empty()) {
    if (!requirement_in_force) return records::ChecksNoneRequired{};
    return records::ChecksPending{};
  }
  std::vector<std::string> waiting;
  for (const auto& s : standings)
    if (s.outcome != CheckOutcome::Passed && s.outcome != CheckOutcome::Skipped) waiting.push_back(s.name);
  if (!waiting.empty()) return records::ChecksPending{std::move(waiting)};
  std::vector<std::string> skipped = skipped_check_names(standings);
  if (!skipped.empty()) return records::ChecksPassedWithSkipped{std::move(skipped)};
  return records::ChecksPassed{};
}

ChecksSummary required_checks_of_change(const std::vector<CheckRun>& runs, const RequiredChecks& declared) {
  RequiredChecks in_force = declared;
  const bool any_marked = std::any_of(runs.begin(), runs.end(), [](const CheckRun& r) { return r.required; });
  if (declared.state == RequiredChecks::State::Unreadable && !runs.empty() && !any_marked)
    in_force = RequiredChecks::none();
  // A run the host itself marks required is required, whatever the declarations read here said:
  // some (an organisation's rulesets) cannot be read with every token.
  if (declared.state == RequiredChecks::State::None && any_marked) in_force = RequiredChecks::unreadable("");
  return checks_summary(required_check_standings(runs, in_force), in_force.state != RequiredChecks::State::None);
}

}  // namespace korvel::publish
