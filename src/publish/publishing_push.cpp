#include "publish/publishing_push.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "gate_run/gate_run.hpp"
#include "git/history.hpp"
#include "git/refs.hpp"
#include "host/gh.hpp"
#include "host/github_host.hpp"
#include "merge_path/merge_path_log.hpp"
#include "numtext/seconds.hpp"
#include "publish/change_opening.hpp"
#include "publish/publication_output.hpp"
#include "publish/publication_utils.hpp"
#include "publish/push_failure.hpp"
#include "shell_words/shell_words.hpp"
#include "text/text.hpp"

namespace korvel::publish {

namespace {

constexpr std::string_view kNothingUndone =
    "Nothing was undone: the branch stays where it is, any change request stays open, and publishing the session "
    "again continues it";

std::chrono::system_clock::time_point now_millis() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

bool cancelled(const PublishingPush& push) { return push.is_cancelled && push.is_cancelled(); }

std::string land_command(const PublishingPush& push) {
  return shell_words::command_line({"korvel", "publish-branch", push.branch, "--repo", push.checkout.string()});
}

// Everything after the push asks the host: one that cannot be asked, or not as anybody, is found
// out before anything leaves. A push into an adopted draft asks the host nothing.
Result<void> host_ready_before_the_push(const PublishingPush& push, const std::string& slug) {
  if (push.adopted || !push.hosts) return {};
  KORVEL_TRY_ASSIGN(auto host, push.hosts->open_host(slug));
  if (!host) return {};
  return host->ready_to_publish();
}

// A draft asked for while a change request from the branch is open for review would be misreported
// as held. Only a clear answer refuses: a host that cannot be asked leaves the test to later stages.
Result<void> refuse_draft_over_open_change(const PublishingPush& push, const std::string& slug) {
  if (!push.draft_reason || !push.hosts) return {};
  auto host = push.hosts->open_host(slug);
  if (!host.ok() || !*host) return {};
  auto open = (*host)->find_open_change(push.branch, push.change_base.base_name());
  if (!open.ok() || open->empty()) return {};
  const host::ChangeRequest& first = open->front();
  auto draft = (*host)->is_draft(first.number);
  if (!draft.ok() || *draft) return {};
  return draft_over_open_change_error(push.branch, first.url.href(), *push.draft_reason);
}

Result<PublicationOutcome> after_the_push(const PublishingPush& push, const std::optional<std::string>& pushed,
                                          const AfterPush& after) {
  if (!pushed) {
    return Error::InvalidInput(fmt::format(
        "{} was pushed and this worktree will not say which commit it is at, so which of the host's checks are about "
        "what was just pushed cannot be decided",
        push.branch));
  }
  if (!after.open_and_record_change) return Error::NotImplemented("opening the change request after the push");
  return after.open_and_record_change(*pushed);
}

Error stale_lease_error(const PublishingPush& push, const LeaseState& state, const std::string& lease) {
  const std::string& base = push.change_base.base_name();
  if (state.kind == LeaseState::Kind::Gone) {
    return Error::SyncConflict(fmt::format(
        "{0} is gone from the host, which this run last had at {1}, and this publication replayed it onto {2} — so the "
        "push would put a branch back that somebody deleted, out of a history nobody there has seen. Nothing was "
        "pushed and the branch is retained. Fetch {0} so this run sees the host as it stands — every fetch here "
        "prunes — and then land it with `{3}`",
        push.branch, lease, base, land_command(push)));
  }
  return Error::SyncConflict(fmt::format(
      "{0} moved on the host since this run last had it at {1} — it is at {2} now — and this publication replayed it "
      "onto {3}, so pushing would replace whatever was pushed there in between. Nothing was overwritten and the "
      "branch is retained. Reconcile the two — fetch {0}, and replay or merge what the host has into it — and then "
      "land it with `{4}`",
      push.branch, lease, state.now, base, land_command(push)));
}

// The branch's ref on origin is set to the checked commit, never to whatever the branch holds by
// the time git reads it; with a lease only when origin is to be at that commit.
Result<git::PushOutcome> push_checked_commit(const PublishingPush& push, const std::optional<std::string>& lease,
                                             const git::EnvPairs& env) {
  const std::string ref = "refs/heads/" + push.branch;
  if (!push.target.commit) return git::push_with_lease(push.worktree, ref, lease, env);
  KORVEL_TRY(git::refuse_option_word(*push.target.commit, "commit"));
  std::vector<std::string> args{"push"};
  if (lease) args.push_back("--force-with-lease=" + ref + ":" + *lease);
  args.insert(args.end(), {"--porcelain", "origin", *push.target.commit + ":" + ref});
  return git::push_porcelain(push.worktree, args, env);
}

// A push without a lease that origin refused because it holds commits the pushed tip lacks: the
// branch moved there since the run last saw it, told from the newest commit both still share.
std::optional<LeaseState> moved_without_lease(const PublishingPush& push, const git::PushOutcome& answer,
                                              const std::string& pushed, const git::EnvPairs& env,
                                              std::string& last_shared) {
  const auto* rejected = std::get_if<git::PushRejected>(&answer);
  const std::string ref = "refs/heads/" + push.branch;
  if (!rejected || std::find(rejected->rejected_refs.begin(), rejected->rejected_refs.end(), ref) ==
                       rejected->rejected_refs.end())
    return std::nullopt;
  auto origin = git::branch_exists_on_origin(push.worktree, push.branch, env);
  if (!origin.ok() || origin->kind != git::OriginBranchProbe::Kind::Present) return std::nullopt;
  const git::RepoPair repo(push.worktree);
  auto contained = git::object_exists_and_ancestor(repo, origin->id, pushed);
  if (!contained.ok() || *contained) return std::nullopt;  // a fast-forward was refused for another reason
  const std::string& mine = push.target.own_tip ? *push.target.own_tip : pushed;
  auto shared = git::object_exists(repo, origin->id) ? git::merge_base(repo, origin->id, mine)
                                                      : Result<std::optional<std::string>>(std::optional<std::string>());
  if (shared.ok() && *shared) last_shared = **shared;
  else if (push.target.unverified_remote && *push.target.unverified_remote != origin->id) last_shared = *push.target.unverified_remote;
  else return std::nullopt;
  return LeaseState{LeaseState::Kind::Moved, origin->id};
}

}  // namespace

Result<void> validate_check_wait_settings(bool drafts_disabled) {
  KORVEL_TRY(numtext::seconds_setting("KORVEL_CHECKS_TIMEOUT_SECONDS"));
  KORVEL_TRY(numtext::seconds_setting("KORVEL_CHECKS_POLL_SECONDS"));
  KORVEL_TRY(host::check_source());
  if (!drafts_disabled) KORVEL_TRY(host::draft_checks_grace());
  return {};
}

Result<LeaseState> stale_lease_state(const PublishingPush& push, const git::PushOutcome& answer,
                                     const std::string& lease, const git::EnvPairs& env) {
  const auto* rejected = std::get_if<git::PushRejected>(&answer);
  const std::string ref = "refs/heads/" + push.branch;
  if (!rejected || std::find(rejected->rejected_refs.begin(), rejected->rejected_refs.end(), ref) ==
                       rejected->rejected_refs.end())
    return LeaseState{};
  KORVEL_TRY_ASSIGN(git::OriginBranchProbe origin, git::branch_exists_on_origin(push.worktree, push.branch, env));
  switch (origin.kind) {
    case git::OriginBranchProbe::Kind::Absent: return LeaseState{LeaseState::Kind::Gone, {}};
    case git::OriginBranchProbe::Kind::Present:
      if (origin.id == lease) return LeaseState{};
      return LeaseState{LeaseState::Kind::Moved, origin.id};
    case git::OriginBranchProbe::Kind::Unanswered: break;
  }
  // Origin would not say: the refusal is told as the merge path gave it, never as a lease claim.
  return LeaseState{};
}

Result<PublicationOutcome> push_publication(const PublishingPush& push, stream::EventStream& stream,
                                            const git::EnvPairs& env, const std::optional<std::string>& lease,
                                            const AfterPush& after) {
  std::optional<std::string> slug;
  if (auto host = remote_host_for_identity(push.identity); host.ok()) {
    slug = std::move(*host);
  } else if (host.error().kind() != ErrorKind::NotImplemented) {
    return host.error();
  }
  if (slug) KORVEL_TRY(host_ready_before_the_push(push, *slug));
  if (slug) KORVEL_TRY(refuse_draft_over_open_change(push, *slug));
  KORVEL_TRY(validate_check_wait_settings(push.drafts_disabled));
  if (cancelled(push)) {
    return Error::PublicationCancelled(fmt::format(
        "the caller cancelled the publication while it prepared {} and before anything was pushed. {}", push.branch,
        kNothingUndone));
  }

  const bool hook = gate_run::has_pre_push_hook(push.worktree);
  const auto started = now_millis();
  KORVEL_TRY_ASSIGN(git::PushOutcome answer, push_checked_commit(push, lease, env));
  const auto ended = now_millis();
  const bool accepted = std::holds_alternative<git::PushAccepted>(answer);

  const std::optional<std::string> head = git::resolve_commit(push.worktree, "refs/heads/" + push.branch);
  const merge_path::PreservedLog stored =
      merge_path::preserve_merge_path_log(stream, push.branch, answer, push.run_root, records::Phase::Integrate, head);
  gate_run::record_pre_push_gate(stream, hook, started, ended, accepted);

  if (accepted) {
    const std::optional<std::string> pushed = push.target.commit ? push.target.commit : git::resolve_commit(push.worktree, "refs/heads/" + push.branch);
    if (cancelled(push)) {
      return Error::PublicationCancelled(fmt::format(
          "the caller cancelled the publication while its publishing push ran; {} is on origin{}. {}", push.branch,
          text::at_suffix(pushed), kNothingUndone));
    }
    if (push.adopted) {
      if (after.into_adopted_draft) return after.into_adopted_draft(*push.adopted);
      return push_into_adopted_draft(push.change_base.base_name(), push.branch, stream, *push.adopted);
    }
    auto outcome = after_the_push(push, pushed, after);
    if (!outcome.ok()) return merge_path_unread_error(push.branch, push.checkout.string(), pushed, outcome.error());
    return outcome;
  }

  if (lease) {
    KORVEL_TRY_ASSIGN(LeaseState state, stale_lease_state(push, answer, *lease, env));
    if (state.kind != LeaseState::Kind::NotALeaseProblem) return stale_lease_error(push, state, *lease);
  } else if (push.target.unverified_remote) {
    std::string last_shared;
    const std::string pushed_tip = push.target.commit ? *push.target.commit : head.value_or("");
    if (!pushed_tip.empty()) {
      if (auto moved = moved_without_lease(push, answer, pushed_tip, env, last_shared))
        return stale_lease_error(push, *moved, last_shared);
    }
  }
  return describe_push_failure("the publishing push of " + push.branch, answer, stored);
}

}  // namespace korvel::publish
