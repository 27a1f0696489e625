#include <fmt/format.h>

#include <cstdio>

#include "app/frame.hpp"
#include "app/handler_context.hpp"
#include "git/read_cache.hpp"
#include "retire/census.hpp"
#include "retire/copies.hpp"
#include "retire/judge.hpp"
#include "retire/retire_branch.hpp"
#include "retire/retire_report.hpp"
#include "retire/retirement_context.hpp"
#include "shell_words/shell_words.hpp"
#include "status/branch_records.hpp"
#include "status/journal_services.hpp"
#include "text/text.hpp"
#include "workspace/close.hpp"

namespace korvel::app {

namespace {

void warn_line(const std::string& line) {
  write_out(stderr, "korvel: " + line + "\n");
}

// The close's own attempt to retire the branch whose change request is recorded as merged.
// Never fails the close: whatever goes wrong is one warning.
Result<void> retire_closed_branch(const workspace::Record& closed) {
  // One read scope for the judgement and the retirement, as retire-finished holds for its pass: the
  // copies ask the same questions of the same commits, and the scope forgets them at each write.
  git::NativeScope read_scope;
  KORVEL_TRY_ASSIGN(retire::RetirementContext context, retire::open_context());
  auto merges = status::latest_merge_record_for_branch(context.streams, closed.identity, closed.branch, closed.token);
  if (!merges.merged) return ok();

  const retire::CensusInputs inputs{context.registry, context.session_records, context.streams,
                                    context.trailer_keys};
  KORVEL_TRY_ASSIGN(retire::Census census, retire::take_census(inputs, closed.identity, retire::CensusReach::Fetch));
  census.streams_unlisted = context.streams_unlisted;

  retire::RetirementOptions options;
  options.may_fetch = true;
  options.record_reported_landing = true;
  options.ask_origin_before_deleting = true;
  options.discard_worktree_state = true;
  retire::BranchCopies copies = retire::branch_copies(census, closed.branch, /*ask_origin=*/true, /*afresh=*/false);
  if (retire::judge_branch(census, closed.branch, copies, options).retirement.klass != retire::RetirementClass::Retirable)
    return ok();

  retire::RetirementReport report =
      retire::retire_branch(census, closed.branch, copies, retire::RetirementMode::Automatic,
                            retire::RetirementTrigger::SessionClose, /*dry_run=*/false, options);
  if (report.outcome == retire::RetirementOutcome::Retired) {
    const auto& proof = report.verdict.proof;
    warn_line(fmt::format("retired {}: {}", closed.branch, proof ? retire::proof_text(*proof) : std::string()));
  } else if (report.outcome == retire::RetirementOutcome::Incomplete) {
    std::vector<std::string> failures;
    for (const auto& failed : report.failed) failures.push_back(fmt::format("{} ({})", failed.location, failed.error));
    // Printed only when it finishes something: a place left half-deleted holds the branch no more.
    const std::string again = retire::rerun_finishes(report)
                                  ? fmt::format("; `korvel retire {} --repo {}` finishes it",
                                                shell_words::quote(closed.branch),
                                                shell_words::quote(retire::display_path(census.checkout())))
                                  : std::string();
    std::string line = fmt::format("warning: {} was retired in part{}: {}", closed.branch, again, text::join(failures, "; "));
    for (const auto& step : retire::left_behind_steps(report)) line += ". " + step;
    warn_line(line);
  }
  return ok();
}

}  // namespace

Result<SessionAnswer> ProgramOperations::close_session(const std::string& token) const {
  // The settlement and the retirement ask the same repositories the same questions: one read
  // scope answers them from the repositories' files, forgetting what it read at each write.
  git::NativeScope read_scope;
  KORVEL_TRY_ASSIGN(workspace::Record closed, workspace::close_session(token, status::close_steps()));
  if (auto attempt = retire_closed_branch(closed); !attempt.ok())
    warn_line(fmt::format("warning: whether {} could be retired was not decided: {}", closed.branch,
                          attempt.error().fmt()));
  return SessionAnswer{closed.token, closed.worktree, closed.branch, closed.base, std::nullopt};
}

}  // namespace korvel::app
