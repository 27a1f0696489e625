#include <fmt/format.h>

#include "boundary/publication.hpp"
#include "git/readers.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/scans.hpp"
#include "host/gh.hpp"
#include "host/github_host.hpp"
#include "policy/apply.hpp"
#include "merge_path/merge_path.hpp"
#include "base_merge/base_merge.hpp"
#include "merge_queue/merge_queue.hpp"
#include "publish/change_opening.hpp"
#include "publish/commit_msg_hook.hpp"
#include "publish/landing.hpp"
#include "publish/merge_path_log.hpp"
#include "publish/publication_utils.hpp"
#include "publish/rebase_onto.hpp"
#include "publish/request.hpp"
#include "publish/squash_landing.hpp"
#include "text/text.hpp"

namespace korvel::publish {

namespace {

std::filesystem::path branch_place(const PublicationRequest& request) {
  return request.worktree.empty() ? request.work_checkout : request.worktree;
}

Error conflict_error(const PublicationRequest& request, stream::EventStream& stream, const RebaseConflict& conflict) {
  const std::string& base = request.change_base.base_name();
  record_sync_conflict(stream, request.branch, base, SyncConflict{conflict.paths, {}}, false);
  return Error::SyncConflict(fmt::format("{} conflicts with {} in {} after 1 bounded attempts; the branch is retained. "
                                         "Resolve the conflict on the branch, then publish it again",
                                         request.branch, base, text::list_at_most_ten(conflict.paths)));
}

merge_path::BaseMerge base_merge_of(const PublicationRequest& request) {
  return request.policy.base_merge == policy::BaseMerge::Always ? merge_path::BaseMerge::Always
                                                                 : merge_path::BaseMerge::OnConflict;
}

}  // namespace

std::string base_reference(const std::filesystem::path& work_checkout, const std::string& base) {
  if (git::ref_exists(work_checkout, "refs/remotes/origin/" + base)) return "origin/" + base;
  return base;
}

void program_catch_up(const PublicationRequest&, stream::EventStream*) {
  // Reading the work status (and with it a merge the host reports) belongs to the status
  // subsystem; until it answers here there is nothing to catch up on.
}

Result<void> program_sync(const PublicationRequest& request, stream::EventStream& stream, const std::string& base_ref,
                          const std::optional<std::string>& landed) {
  const auto place = branch_place(request);
  if (landed) {
    KORVEL_TRY_ASSIGN(auto conflict, rebase_onto(place, base_ref, request.branch, landed));
    if (conflict) return conflict_error(request, stream, *conflict);
  }
  merge_path::BaseMergeRequest asked{place, base_ref, request.change_base.base_name(), request.branch, request.identity,
                                     nullptr};
  const host::HostFactory* hosts = request.hosts;
  asked.hosts = [hosts](const std::string& identity, const std::string& base) -> Result<merge_path::HostUpToDate> {
    auto slug = remote_host_for_identity(identity);
    if (!slug.ok() || !hosts) return merge_path::HostUpToDate::NoHost;
    KORVEL_TRY_ASSIGN(auto remote, hosts->open_host(*slug));
    KORVEL_TRY_ASSIGN(bool required, remote->requires_up_to_date(base));
    return required ? merge_path::HostUpToDate::Required : merge_path::HostUpToDate::NotRequired;
  };
  KORVEL_TRY_ASSIGN(auto decision, merge_path::decide_base_merge(base_merge_of(request), asked));
  base_merge::record_base_merge_event(stream, request.branch, base_ref, decision);
  if (decision.decision != merge_path::BaseMergeDecision::Decision::Merged) return ok();
  KORVEL_TRY_ASSIGN(auto conflict, rebase_onto(place, base_ref, request.branch));
  if (conflict) return conflict_error(request, stream, *conflict);
  return ok();
}

Result<ChangeDescription> program_describe(const PublicationRequest& request, const std::string& base_ref) {
  const auto place = branch_place(request);
  const SubjectJudge judge = [&](const subject::Subject& s) {
    return judge_subject_with_commit_msg_hook(request.work_checkout, request.branch, s.text());
  };
  KORVEL_TRY_ASSIGN(subject::Subject subject, change_subject(request.work_checkout, base_ref, request.branch,
                                                             request.title, request.trailer_keys, judge));
  ChangeDescription description{std::move(subject), request.trailer_lines};
  KORVEL_TRY_ASSIGN(auto incomplete,
                    git::incomplete_commit_lines(request.work_checkout, base_ref, request.branch, request.trailer_keys));
  for (auto& line : incomplete) description.lines.push_back(std::move(line));
  if (auto tip = git::resolve_commit(request.work_checkout, "refs/heads/" + request.branch))
    description.lines.push_back(request.trailer_keys.landed_commit_key + " " + *tip);
  (void)place;
  return description;
}

Result<void> program_boundary(const PublicationRequest& request, const std::string& base_ref,
                              const std::optional<std::string>& title) {
  boundary::PublicationInput input;
  input.repository = request.work_checkout;
  input.revision = "refs/heads/" + request.branch;
  if (auto base = git::resolve_commit(request.work_checkout, base_ref)) input.base = *base;
  input.branch = request.branch;
  input.title = title;
  input.body = request.body;
  const auto opener = request.hosts ? github_host::visibility_opener(*request.hosts) : github_host::visibility_opener();
  return boundary::check_publication(opener, request.identity, input, request.term_scope);
}

Result<std::string> program_push(const PublicationRequest& request, stream::EventStream& stream,
                                 const subject::Subject&, const git::EnvPairs& env,
                                 const std::optional<std::string>& expected) {
  KORVEL_TRY(git::refuse_option_word(request.branch, "branch"));
  const std::string ref = "refs/heads/" + request.branch;
  std::vector<std::string> args{"push", "--porcelain"};
  args.push_back(expected ? "--force-with-lease=" + ref + ":" + *expected : "--force-with-lease=" + ref);
  args.push_back("origin");
  args.push_back(ref + ":" + ref);
  const auto local = git::resolve_commit(request.work_checkout, ref);
  KORVEL_TRY_ASSIGN(git::GitOutput out, git::run_git(args, request.work_checkout, env));
  std::string text = out.out + out.err;
  git::PushOutcome pushed = out.code == 0
                                ? git::PushOutcome(git::PushAccepted{std::move(text)})
                                : git::PushOutcome(git::PushRejected{std::move(text), git::rejected_ref_names(out.out),
                                                                     out.read_problems});
  preserve_merge_path_log(stream, request.branch, pushed, request.run_root, journal::Phase::Review, local);
  if (!std::holds_alternative<git::PushAccepted>(pushed)) {
    return program_landing_services().push_failure("the publishing push of " + request.branch, pushed,
                                                   request.run_root.value_or(request.work_checkout));
  }
  if (!local) return Error::InvalidInput(fmt::format("{} has no branch {}", request.work_checkout.string(), request.branch));
  return *local;
}

Result<PublicationOutcome> program_follow(const PublicationRequest& request, stream::EventStream& stream,
                                          host::RemoteHost& host, const host::ChangeRequest& change, bool,
                                          const std::string& pushed_tip) {
  // A draft its session holds stays a draft while the work goes on: nothing to wait for or lift.
  if (request.draft_reason && std::holds_alternative<HeldDraft>(*request.draft_reason))
    return PublicationOutcome{LeftOpen{change}};
  // A plain watch until the watch context is built: the checks wait in force and the poll
  // interval the environment names (10 s by default).
  KORVEL_TRY_ASSIGN(policy::PublicationSettings settings, policy::effective_checks_wait(request.policy));
  KORVEL_TRY_ASSIGN(std::optional<double> poll, github_host::seconds_setting("KORVEL_CHECKS_POLL_SECONDS"));
  ChecksWatch watch;
  watch.time_limit = settings.checks_wait;
  watch.poll_interval = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(poll.value_or(10.0)));
  watch.quiet_period = watch.poll_interval * 10;
  watch.watch_start = watch.clock.now();
  watch.started_time = watch.clock.wall_now();
  watch.host = &host;
  watch.change = change;
  watch.head = pushed_tip;
  watch.cancelled = request.cancelled;
  watch.warn_on_early_lift = request.policy.warn_on_early_lift;

  KORVEL_TRY_ASSIGN(auto common, git::git_common_dir(request.publication_checkout.empty() ? request.work_checkout
                                                                                          : request.publication_checkout));
  LandingInput input;
  input.draft = request.draft_reason.has_value() || !request.drafts_off;
  input.identity = request.identity;
  input.work_checkout = request.work_checkout;
  input.worktree = request.worktree;
  input.execution_checkout = request.execution_checkout;
  input.publication_checkout = request.publication_checkout;
  input.branch = request.branch;
  input.base = request.change_base.base_name();
  input.trailer_keys = request.trailer_keys;
  input.policy = request.mode;
  input.record_without_worktree = request.record_without_worktree;
  input.queue_key = "git:" + common.string();
  KORVEL_TRY_ASSIGN(auto ticket, merge_queue::with_ticket(input.queue_key, request.cancelled));
  input.queue_position = static_cast<std::int64_t>(ticket.position());
  return land_change_request(input, watch, stream, request.stages.wait_for_checks);
}

Result<void> sync_branch_with_base(const PublicationRequest& request, stream::EventStream& stream,
                                   const std::string& base_ref, const std::optional<std::string>& landed) {
  if (request.stages.sync) return request.stages.sync(request, stream, base_ref, landed);
  return program_sync(request, stream, base_ref, landed);
}

Result<ChangeDescription> describe_change(const PublicationRequest& request, const std::string& base_ref) {
  if (request.stages.describe) return request.stages.describe(request, base_ref);
  return program_describe(request, base_ref);
}

Result<void> check_publication_boundary(const PublicationRequest& request, const std::string& base_ref,
                                        const std::optional<std::string>& title) {
  if (request.stages.boundary) return request.stages.boundary(request, base_ref, title);
  return program_boundary(request, base_ref, title);
}

}  // namespace korvel::publish
