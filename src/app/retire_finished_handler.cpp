// `korvel retire-finished`: one pass over the branches of one or all registered identities that
// may be finished; only those whose work provably reached the base are retired.

#include <fmt/format.h>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "retire/report_json.hpp"
#include "retire/retire_finished.hpp"
#include "retire/retire_report.hpp"

namespace korvel::app {

namespace {

// The summary, the rehearsal line, then each report's lines.
std::vector<std::string> finished_branches_lines(const retire::FinishedBranchesReport& report) {
  std::size_t retired = 0, kept = 0, incomplete = 0;
  const auto done = report.dry_run ? retire::RetirementOutcome::WouldRetire : retire::RetirementOutcome::Retired;
  for (const auto& r : report.examined) {
    if (r.outcome == done) ++retired;
    if (r.outcome == retire::RetirementOutcome::Kept) ++kept;
    if (r.outcome == retire::RetirementOutcome::Incomplete) ++incomplete;
  }
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} {} finished branch(es), kept {}{}.", report.dry_run ? "would retire" : "retired",
                              retired, kept,
                              incomplete > 0 ? fmt::format(", and retired {} in part", incomplete) : std::string()));
  if (report.dry_run) lines.emplace_back("Nothing was changed: this was a rehearsal.");
  for (const auto& r : report.examined)
    for (auto& line : retire::report_retirement(r, "retire")) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

HandlerResult retire_finished(const cli::RetireFinishedArgs& args, const HostFactory& hosts) {
  KORVEL_TRY_ASSIGN(registry::Registry registry, registry::load());
  std::vector<std::string> scope;
  if (args.repo) {
    KORVEL_TRY_ASSIGN(registry::ResolvedRepository resolved, registry::resolve_repository(registry, *args.repo));
    scope.push_back(std::move(resolved.identity));
  } else {
    // An identity the pass leaves out has no branch to leave alone either.
    std::vector<std::string> passed_over;
    scope = registry::identities_with_checkouts(registry, passed_over);
  }

  retire::RetireFinishedRequest request;
  for (const auto& identity : scope)
    for (const auto& branch : args.exclude) request.exclusions.push_back(retire::Exclusion{identity, branch});
  request.repo = args.repo;
  request.dry_run = args.dry_run;

  KORVEL_TRY_ASSIGN(retire::FinishedBranchesReport report,
                    retire::retire_finished_command(&hosts, request, retire::RetirementTrigger::Pass));
  if (args.json) {
    auto json = retire::finished_branches_report_json(report);
    if (!json.ok()) return json_result_error(json.error());
    out_line(*json);
    return ExitByte{0};
  }
  for (const auto& line : finished_branches_lines(report)) out_line(line);
  return ExitByte{0};
}

}  // namespace korvel::app
