#include "publish/branch_run.hpp"
#include "git/refs.hpp"

#include <fmt/format.h>

#include "git/git_text.hpp"
#include "git/rebase_onto.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "merge_path/merge_path.hpp"
#include "publish/base_catch_up.hpp"
#include "publish/drive.hpp"
#include "publish/publication_utils.hpp"
#include "shell_words/shell_words.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"

namespace korvel::publish {

std::string land_command(const BranchRun& run, bool publishing) {
  return branch_locate::publish_branch_or_recover_command(publishing, run.branch, run.repository_path);
}

std::string run_land_command(const BranchRun& run) { return land_command(run, run.publishing); }

namespace {

merge_path::BaseMerge base_merge_setting(const BranchRun& run) {
  return run.policy.base_merge == records::BaseMerge::Always ? merge_path::BaseMerge::Always
                                                             : merge_path::BaseMerge::OnConflict;
}

// Whether the identity's host wants branches up to date with the base before it merges.
merge_path::HostQuestion host_question(const host::HostFactory& hosts) {
  return [&hosts](const std::string& identity, const std::string& base) -> Result<merge_path::HostUpToDate> {
    auto slug = publish::remote_host_for_identity(identity);
    if (!slug.ok()) return merge_path::HostUpToDate::NoHost;
    KORVEL_TRY_ASSIGN(auto host, hosts.open_host(*slug));
    KORVEL_TRY_ASSIGN(bool required, host->requires_up_to_date(base));
    return required ? merge_path::HostUpToDate::Required : merge_path::HostUpToDate::NotRequired;
  };
}

Error conflict_error(const BranchRun& run, const git::RebaseConflict& conflict) {
  const std::string paths = text::list_at_most_ten(conflict.paths);
  const std::string holding = git::path_text(run.checkouts.holding);
  const std::string land = run_land_command(run);
  if (!conflict.old_base) {
    return Error::SyncConflict(fmt::format(
        "{0} conflicts with {1} in {2}, and re-running will conflict again: this verb merges {0} into the branch and "
        "nothing about either has changed. The branch is retained in {3} \u2014 resolve the conflict on it there, by "
        "merging {0} into it and committing the resolution, and then land it with `{4}`, which is what publishes it",
        git::shown_ref_name(run.base_ref), run.branch, paths, holding, land));
  }
  const std::string rebase =
      shell_words::command_line({"git", "rebase", "--onto", git::runnable_ref_name(run.checkouts.holding, run.base_ref),
                                 *conflict.old_base, run.branch});
  return Error::SyncConflict(fmt::format(
      "{0} conflicts with {1} in {2}, and re-running will conflict again: {0} already carries what {1} was stacked "
      "on, so this verb replays only its own commits onto {0} and nothing about either has changed. The branch is "
      "retained in {3} \u2014 resolve the conflict on it there, by replaying it with `{4}` and committing the "
      "resolution, and then land it with `{5}`, which is what publishes it",
      git::shown_ref_name(run.base_ref), run.branch, paths, holding, rebase, land));
}

}  // namespace

Result<void> catch_up_with_base(const BranchRun& run, stream::EventStream& stream, const host::HostFactory& hosts) {
  // One attempt: its refusal tells that running again conflicts again.
  publish::BaseCatchUp request;
  request.clone = run.checkouts.work;
  request.worktree = run.checkouts.worktree;
  request.branch = run.branch;
  request.checkout = run.repository_path;
  request.change_base = run.base;
  request.identity = run.repository.identity;
  request.base_merge = base_merge_setting(run);
  request.hosts = host_question(hosts);
  request.attempts = 1;
  request.refusal = [&run](const std::string&, const git::RebaseConflict& conflict) {
    return conflict_error(run, conflict);
  };
  return publish::catch_up_with_base(request, stream, run.base_ref, run.stack_tip);
}

std::string foreign_trailer_prefix_refusal(const BranchRun& run, const std::string& prefix) {
  const std::string quoted = text::quoted(prefix);
  const std::string check =
      shell_words::command_line({"korvel", "rules", "check", "--repo", git::lossy_text(run.repository_path.string())});
  return fmt::format(
      "branch {0} carries provenance under the trailer prefix {1}, which this host is not configured to read. Set "
      "trailer_prefix to {1} in the rules file at {2}, which must declare version 4 to carry that key; confirm it "
      "with `{3}`, then land it with `{4}`. Until then nothing may publish it as though it were complete",
      run.branch, quoted, git::path_text(run.rules_path), check, land_command(run, false));
}

publish::PublicationRequest publication_request(const BranchPublication& p) {
  const BranchRun& run = p.run;
  publish::PublicationRequest request = publish::publication_request_for(
      run.repository, run.policy, run.run_policy, run.trailer_keys, run.checkouts, run.branch,
      publish::ChangeBase::named(run.base), p.hosts);
  request.run_root = run.run_root;  // its lease stays with the run's hold
  request.expected_remote = run.seen_tip;
  if (p.title) request.title = p.title->text();
  request.body = p.body;
  request.term_scope = p.term_scope;
  return request;
}

Drive default_drive(publish::PublicationStages stages) {
  return [stages = std::move(stages)](const BranchPublication& p) -> Result<publish::PublicationOutcome> {
    publish::PublicationRequest request = publication_request(p);
    request.stages = stages;
    KORVEL_TRY_ASSIGN(publish::DrivenPublication driven, publish::drive_publication(request, p.stream));
    return std::move(driven.outcome);
  };
}

Result<publish::PublicationOutcome> hand_off(BranchRun& run, const std::optional<subject::Subject>& title,
                                             const std::optional<std::string>& body,
                                             const boundary::TermScope& term_scope, const host::HostFactory& hosts,
                                             stream::EventStream& stream, const Drive& drive) {
  BranchPublication publication{run, title, body, term_scope, hosts, stream};
  Result<publish::PublicationOutcome> outcome = drive(publication);
  const bool stopped_short = !outcome.ok() || std::holds_alternative<publish::MergeArmedWaiting>(*outcome);
  if (stopped_short) {
    // A holding copy that moved on refuses the fetch; the user is sent there either way.
    (void)git::fetch_branch_from_path(run.checkouts.holding, run.checkouts.work, run.branch);
  }
  return outcome;
}

}  // namespace korvel::publish
