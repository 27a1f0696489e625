#include "retire/retire_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>
#include <utility>

#include "git/refs.hpp"
#include "home_files/home_files.hpp"
#include "registry/repository_resolve.hpp"
#include "retire/branch_workspaces.hpp"
#include "retire/census.hpp"
#include "retire/copies.hpp"
#include "retire/finish.hpp"
#include "retire/retire_report.hpp"
#include "retire/retire_branch.hpp"
#include "retire/verdict_store.hpp"
#include "status/branch_records.hpp"
#include "text/text.hpp"
#include "text/quote.hpp"

namespace korvel::retire {

namespace fs = std::filesystem;

namespace {

constexpr const char* kListsPreserved = "`korvel recoverable --all` lists every preserved branch by name";

Result<Census> census_of(const RetirementContext& context, const std::string& identity, CensusReach reach) {
  CensusInputs inputs{context.registry, context.session_records, context.streams, context.trailer_keys};
  KORVEL_TRY_ASSIGN(Census census, take_census(inputs, identity, reach));
  census.streams_unlisted = context.streams_unlisted;
  return census;
}

bool recorded_retirement(const RetirementContext& context, const std::string& identity, const std::string& branch) {
  return status::branch_retirement_records(context.streams, identity, branch).has_value();
}

// Whether a session record of the identity names the branch and is still open or still has its
// run root: what an interrupted retirement left to finish.
bool names_branch(const RetirementContext& context, const std::string& identity, const std::string& branch) {
  return std::any_of(context.session_records.begin(), context.session_records.end(), [&](const workspace::Record& r) {
    std::error_code ec;
    return r.identity == identity && r.branch == branch &&
           (r.state != workspace::SessionState::Closed || fs::is_directory(r.run_root, ec));
  });
}

// Without `--repo`: the one identity anything on this host holds the branch in, or that
// recorded its retirement.
Result<std::string> identity_holding(const RetirementContext& context, const std::string& branch) {
  std::vector<std::string> candidates;
  for (const auto& identity : registered_identity_keys(context)) {
    KORVEL_TRY_ASSIGN(Census census, census_of(context, identity, CensusReach::None));
    BranchCopies copies = branch_copies(census, branch, false, false);
    if (!copies.copies.empty() || recorded_retirement(context, identity, branch) || names_branch(context, identity, branch))
      candidates.push_back(identity);
  }
  if (candidates.empty())
    return Error::InvalidInputNaming(
        fmt::format("no checkout, pool slot or run clone of a registered identity holds {}, and no retirement of it is "
                    "recorded; {}",
                    text::escaped_controls(branch), kListsPreserved),
        branch);
  if (candidates.size() > 1)
    return Error::InvalidInput(fmt::format(
        "{} is held by {} identities — {} — so which one is meant cannot be decided; name it with `--repo`",
        text::escaped_controls(branch),
        candidates.size(), text::join(candidates, ", ")));
  return candidates.front();
}

// The verdict of a retirement that deleted every copy and stopped before recording itself: the
// one a pass stored while judging it when that said retirable, else one that says no copy was
// left to judge. Finishing from it removes only run roots whose clones hold nothing else.
AnyRetirement unrecorded_retirement(const Census& census, const std::string& branch) {
  if (auto home = home_files::home_dir(); home.ok())
    if (auto stored = retire::load_verdict_record(retire::verdict_file(*home / "verdicts", census.identity(), branch));
        stored && stored->verdict.retirement.klass != RetirementClass::Keep)
      return stored->verdict.retirement;
  return unknown_verdict(census, branch,
                         UnknownCause{"finish", branch,
                                      "no copy of it was left to judge: its copies were deleted by a retirement that "
                                      "stopped before it was recorded, which this run finished"},
                         {});
}

// Once the refs are deleted: nothing holds the branch any more.
Result<RetirementReport> after_the_refs(const RetirementContext& context, const Census& census,
                                        const RetireRequest& request) {
  auto recorded = status::branch_retirement_records(context.streams, census.identity(), request.branch);
  BranchWorkspaces left = run_roots_of_branch(census, request.branch, {});
  // A slot the recorded retirement could not return is detached at the retired tip by now, so
  // nothing names the branch there any more: the record says which it was.
  if (recorded)
    for (const auto& failed : recorded->payload.failed) {
      if (failed.kind != HolderKind::Slot) continue;
      for (const CensusPlace& place : census.places)
        if (place.slot_dir && same_components(*place.slot_dir, failed.location) &&
            std::none_of(left.slots.begin(), left.slots.end(),
                         [&](const fs::path& s) { return same_components(s, *place.slot_dir); }))
          left.slots.push_back(*place.slot_dir);
    }
  std::vector<std::string> unclosed = unclosed_session_tokens(left.sessions);
  if (!recorded && left.run_roots.empty() && unclosed.empty())
    return Error::InvalidInputNaming(
        fmt::format("nothing this host keeps for {} holds {} — no registered checkout, pool slot, run clone or the "
                    "origin — and no retirement of it is recorded",
                    census.identity(), text::escaped_controls(request.branch)),
        request.branch);
  RetirementReport report;
  report.verdict = recorded ? verdict_from_record(*recorded, census.base) : unrecorded_retirement(census, request.branch);
  report.derivation = VerdictDerivation::Derived;
  if (left.run_roots.empty() && unclosed.empty() && left.slots.empty()) {
    report.outcome = RetirementOutcome::AlreadyRetired;
    return report;
  }
  if (request.dry_run) {
    RetirementReport would = rehearse_finishing(census, request.branch, report.verdict, left);
    report.slots_returned = std::move(would.slots_returned);
    report.run_roots_removed = std::move(would.run_roots_removed);
    report.sessions_closed = std::move(would.sessions_closed);
    report.outcome = RetirementOutcome::WouldRetire;
    return report;
  }
  RetirementReport finished = finish_retirement(census, request.branch, std::move(report.verdict), std::move(left), {},
                                                {}, request.mode, RetirementTrigger::Verb);
  finished.derivation = VerdictDerivation::Derived;
  return finished;
}

}  // namespace

std::vector<std::string> registered_identity_keys(const RetirementContext& context) {
  // Every checkout's identity is one of the registry's (the registry is refused otherwise).
  std::vector<std::string> passed_over;
  std::vector<std::string> keys = registry::identities_with_checkouts(context.registry, passed_over);
  for (const auto& note : passed_over) std::fputs(("korvel: warning: " + note + "\n").c_str(), stderr);
  return keys;
}

AnyRetirement verdict_from_record(const records::fold::RetiredRecord& record, const std::optional<std::string>& base) {
  const auto& p = record.payload;
  AnyRetirement v;
  v.klass = p.klass;
  v.reason = p.reason;
  v.identity = p.identity;
  v.branch = p.branch;
  v.tip = p.tip.text;
  v.base = base.value_or("");
  v.proof = p.proof;
  v.superseded_by = p.superseded_by;
  v.differing_paths = p.differing_paths;
  return v;
}

std::vector<std::string> unclosed_session_tokens(const std::vector<workspace::Record>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions)
    if (s.state != workspace::SessionState::Closed) out.push_back(s.token);
  return out;
}

Result<RetirementReport> retire_command(const RetireRequest& request, const host::HostFactory& hosts) {
  KORVEL_TRY_ASSIGN(RetirementContext context, open_context());
  if (!git::is_acceptable_branch_name(request.branch))
    return Error::InvalidInput(fmt::format("{} is not a valid branch name; {}", text::escaped_controls(request.branch),
                                           kListsPreserved));
  std::string identity;
  if (request.repo) {
    KORVEL_TRY_ASSIGN(auto resolved, registry::resolve_repository(context.registry, *request.repo));
    identity = resolved.identity;
  } else {
    KORVEL_TRY_ASSIGN(identity, identity_holding(context, request.branch));
  }
  KORVEL_TRY_ASSIGN(Census census,
                    census_of(context, identity, request.dry_run ? CensusReach::Ask : CensusReach::Fetch));
  BranchCopies copies = branch_copies(census, request.branch, true, false);
  if (copies.copies.empty() && copies.problems.empty()) return after_the_refs(context, census, request);
  RetirementOptions options;
  options.host_factory = &hosts;
  options.may_fetch = true;
  options.ask_origin_before_deleting = true;
  options.record_reported_landing = !request.dry_run;
  options.discard_worktree_state = !request.dry_run;
  return retire_branch(census, request.branch, copies, request.mode, RetirementTrigger::Verb, request.dry_run,
                       options);
}

}  // namespace korvel::retire
