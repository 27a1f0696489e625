#include "status/status_report.hpp"

#include <fmt/format.h>

#include "git/history.hpp"
#include "git/refs.hpp"
#include "git/read_cache.hpp"
#include "git/scans.hpp"
#include "registry/store.hpp"
#include "stack_base/stack_base.hpp"
#include "status/change_hold.hpp"
#include "status/publication_state.hpp"
#include "status/work_status.hpp"
#include "text/quote.hpp"
#include "workspace/session_base_state.hpp"

namespace korvel::status {

namespace fs = std::filesystem;

namespace {

// The host's answer about an open change request, as the state choice and the checks part read it.
struct HostPart {
  HostAnswer answer = HostAnswer::Unavailable;
  ReportChecks checks;
  std::optional<std::string> url;
  std::optional<bool> draft;
  std::optional<bool> auto_merge;
  std::string base;  // the base the host was asked about
};

HostPart read_host_part(const WorkFacts& f, const std::optional<std::string>& change_base,
                        const host::HostFactory& hosts) {
  HostPart part;
  std::string base;
  if (f.renamed_base) {
    base = f.base;
  } else if (f.of_branch.newest) {
    auto state = workspace::session_base_state(*f.of_branch.newest);
    if (!state.ok()) {
      part.checks.because = fmt::format(
          "the base session {} publishes into could not be resolved, so the host was not asked about its change "
          "request: {}",
          f.of_branch.newest->token, state.error().message());
      return part;
    }
    base = *state;
  } else {
    base = change_base.value_or(f.base);
  }
  part.base = base;
  ChangeChecks answer =
      read_change_checks_and_hold(f.reference.work.identity, f.reference.work.branch, base, hosts, part.auto_merge);
  if (const auto* unavailable = std::get_if<ChecksUnavailable>(&answer)) {
    part.checks.because = unavailable->because;
    return part;
  }
  if (std::holds_alternative<NoOpenChange>(answer)) {
    part.answer = HostAnswer::NoneOpen;
    part.checks.available = true;
    return part;
  }
  const auto& open = std::get<OpenChange>(answer);
  part.answer = HostAnswer::Open;
  part.url = open.url;
  if (open.draft != Tristate::Unknown) part.draft = open.draft == Tristate::Yes;
  if (const auto* failure = std::get_if<std::string>(&open.checks)) {
    part.checks.because = *failure;
  } else {
    const auto& list = std::get<CheckList>(open.checks);
    part.checks.available = true;
    part.checks.checks = list.entries;
    part.checks.sources = list.sources;
  }
  return part;
}

Provenance provenance_of(git::IncompleteStepState state) {
  switch (state) {
    case git::IncompleteStepState::Clean:
      return Provenance::Complete;
    case git::IncompleteStepState::Unattested:
      return Provenance::IncompleteUnattested;
    case git::IncompleteStepState::Attested:
      return Provenance::IncompleteAttested;
  }
  return Provenance::Complete;
}

Result<StatusReport> report_from_facts(WorkFacts& f, const host::HostFactory& hosts, std::string_view reference,
                                       bool followed) {
  const WorkCandidate& work = f.reference.work;

  StatusReport report;
  report.ref = ReportRef{std::string(reference), f.reference.kind};
  const policy::ResolvedPolicy policy = policy::policy_for_identity(f.rules.rules, f.rules.path, f.identity);
  report.identity = ReportIdentity{work.identity, fs::path(f.identity.checkout), policy.approvals};
  if (f.of_branch.newest) report.session = session_entry(*f.of_branch.newest);

  ReportBranch& branch = report.branch;
  branch.name = work.branch;
  branch.base = f.base;
  branch.holders = f.copies;
  branch.on_origin = f.records.preserved;
  if (f.chosen) {
    const CopyComparison& chosen = f.comparisons[*f.chosen];
    branch.measured_in = chosen.path;
    // Advice is run as printed: the full name wherever another reference would take the short one's place.
    branch.measured_base = git::runnable_ref_name(chosen.path, git::remote_tracking_ref(chosen.path, f.base));
    const bool publication = registry::same_path(chosen.path.string(), f.identity.checkout);
    git::RepoPair pair(chosen.path, publication ? std::nullopt : f.objects);
    const std::string to = "refs/heads/" + work.branch;
    KORVEL_TRY_ASSIGN(auto commits, git::git_log_messages(pair, chosen.compared_with, to));
    branch.ahead = commits.size();
    KORVEL_TRY_ASSIGN(auto state, git::incomplete_step_state(pair, chosen.compared_with, to, f.keys));
    branch.provenance = provenance_of(state);
    KORVEL_TRY_ASSIGN(auto recorded_base, git::incomplete_step_change_base(pair, chosen.compared_with, to, f.keys));
    if (recorded_base) branch.change_base = checked_branch_name(*recorded_base);
    if (stack_base::is_stack_base_branch(work.branch)) {
      KORVEL_TRY_ASSIGN(auto merged,
                        git::stack_base_trailers(pair, chosen.compared_with, to, work.branch, f.keys));
      std::vector<records::ParentHead> parents;
      for (auto& [name, head] : merged) parents.push_back(records::ParentHead{name, head});
      branch.stack_base = std::move(parents);
    }
  }

  report.retired = f.retired;
  if (auto superseded = branch_superseded_records(f.listing.summaries, work.identity, work.branch); !superseded.empty())
    report.superseded = std::move(superseded.back());
  report.publication.landed = f.decided_landing.value_or(LandingStatus{});
  report.publication.change_url = f.records.change_url;
  report.publication.change_recorded = f.records.change_url.has_value();
  report.publication.draft = f.records.draft;
  report.publication.draft_kept_for_review = f.records.draft_kept_for_review;
  report.publication.described = f.records.described;
  report.publication.merge_policy = policy.publication;
  report.merge_path = f.records.push;

  HostPart host = read_host_part(f, branch.change_base, hosts);
  // A queued change request no longer open from the branch into its base: the host is asked about
  // it by number; a base it renamed is measured again under its new name.
  if (!followed && host.answer == HostAnswer::NoneOpen && f.records.change_url && follow_queued_change(f, hosts))
    return report_from_facts(f, hosts, reference, true);
  report.checks = std::move(host.checks);
  if (host.url) report.publication.change_url = host.url;
  report.publication.held_as_draft = host.draft;
  report.publication.asked_base = host.base;

  // "None open" speaks of the branch into its base; a recorded change request is closed only on
  // the host's own word about it.
  if (host.answer == HostAnswer::NoneOpen && f.records.change_url) {
    if (f.recorded_word == RecordedChangeWord::Open) {
      host.answer = HostAnswer::Open;
      if (!f.recorded_other.name.empty() && !host.base.empty() && f.recorded_other.name != host.base)
        report.publication.open_into = f.recorded_other.name;
    }
    else if (f.recorded_word != RecordedChangeWord::Closed && f.recorded_word != RecordedChangeWord::NotMerged &&
             f.recorded_word != RecordedChangeWord::Merged)
      host.answer = HostAnswer::Unavailable;
  }
  if (f.recorded_word == RecordedChangeWord::Merged && f.recorded_other.merged && !f.renamed_base)
    report.publication.merged_into = f.recorded_other.name;
  if (f.recorded_word == RecordedChangeWord::Closed && f.recorded_other.base_deleted && f.records.opened &&
      f.records.opened->base) {
    report.publication.base_deleted = *f.records.opened->base;
    report.publication.base_last_seen =
        git::resolve_commit(f.identity.checkout, "refs/remotes/origin/" + *f.records.opened->base);
  }
  // Moved onto another base, a queued merge lands it there, not on the work's base.
  const bool queued_elsewhere = report.publication.open_into.has_value();
  // A merge the host refused queues nothing: the change request is as open as one never queued.
  report.publication.merge_refused = f.records.merge_refused;
  // Queued is the host's word too: a publication stopped after recording the merge and before the
  // host took the request holds nothing there that lands it.
  const bool held_by_host = host.answer != HostAnswer::Open || !host.auto_merge || *host.auto_merge;
  report.publication.merge_queued =
      f.records.merge_queued && !f.records.merge_refused && held_by_host && !queued_elsewhere;
  RecordedChange recorded = RecordedChange::None;
  if (f.records.change_url)
    recorded = report.publication.merge_queued ? RecordedChange::RecordedAndQueued : RecordedChange::Recorded;
  report.publication.state =
      publication_state_code(f.decided_landing, f.chosen.has_value(), branch.ahead, host.answer, recorded);
  report.next = suggest_next_step(report);

  report.notes = std::move(f.stream_notes);
  report.notes.insert(report.notes.end(), f.reference_notes.begin(), f.reference_notes.end());
  report.notes.insert(report.notes.end(), f.copy_notes.begin(), f.copy_notes.end());
  report.notes.insert(report.notes.end(), f.origin_notes.begin(), f.origin_notes.end());
  if (f.of_branch.retry_failure)
    report.notes.push_back(fmt::format("{}. What became of {} is therefore not decided from any of them",
                                       *f.of_branch.retry_failure, text::quoted(work.branch)));
  return report;
}

}  // namespace

Result<StatusReport> build_status_report(const host::HostFactory& hosts, std::string_view reference) {
  KORVEL_TRY_ASSIGN(registry::Registry registry, registry::load());
  git::NativeScope scope;
  KORVEL_TRY_ASSIGN(WorkFacts f, gather_work_facts(std::move(registry), reference, std::nullopt, &hosts, nullptr, true));
  return report_from_facts(f, hosts, reference, false);
}

}  // namespace korvel::status
