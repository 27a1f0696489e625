#include "publish/session_publication.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "change_url/change_url.hpp"
#include "git/history.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "locks/holder.hpp"
#include "locks/locks.hpp"
#include "platform/wait_notice.hpp"
#include "policy/rules.hpp"
#include "publish/base_carries.hpp"
#include "publish/drive.hpp"
#include "publish/head_records.hpp"
#include "publish/landing_turn.hpp"
#include "publish/reported_merge.hpp"
#include "registry/identity_key.hpp"
#include "registry/store.hpp"
#include "shell_words/shell_words.hpp"
#include "stream/stream.hpp"
#include "verified/verified.hpp"
#include "workspace/close.hpp"
#include "workspace/preserve_work.hpp"
#include "workspace/session_store.hpp"

namespace korvel::publish {

namespace {

using records::MergePolicy;
using Kind = SessionOutcome::Kind;

bool opens_as_draft(const PublicationRequest& request) {
  return request.draft_reason.has_value() || !request.drafts_off;
}
bool held(const std::optional<host::DraftReason>& reason) {
  return reason && std::holds_alternative<host::HeldDraft>(*reason);
}

Error refuse(std::string text) { return Error::InvalidInput(std::move(text)); }

// A publication holds its session's run lock, shared, from its first read of the record to its
// last write: a retirement pass or a sweep asks that lock before it takes the branch, the place
// or the session, so neither is taken from under a publication that runs. One that holds it
// exclusively for a moment (a retirement deleting the branch, a removal) is waited out, up to
// the lock time limit.
Result<locks::LockGuard> hold_run_root(const workspace::Record& record) {
  const std::string name = "run:" + record.run_root.string();
  KORVEL_TRY_ASSIGN(double limit, locks::lock_timeout());
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(limit);
  // A moment's exclusive hold is no wait worth telling of; a longer one is said on standard error.
  platform::WaitNotice notice(
      fmt::format("the run root {} of session {}, which another command works in", record.run_root.string(),
                  record.token),
      "looking every 20ms", locks::wait_limit(limit), start, std::chrono::seconds(1));
  for (;;) {
    KORVEL_TRY_ASSIGN(std::optional<locks::LockGuard> held, locks::try_lock(name, /*shared=*/true));
    if (held) return std::move(*held);
    notice.tick(std::chrono::steady_clock::now());
    if (std::chrono::steady_clock::now() >= end) {
      return refuse(fmt::format(
          "timed out after {}s waiting for the run root {} of session {}, which another command works in right now "
          "(raise {} if this wait is legitimate). Nothing was pushed",
          locks::format_seconds(limit), record.run_root.string(), record.token, locks::kTimeoutVariable));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The session's verified change request, merged on the host with a head that carries the tip it
// verified and into the base the origin carries it in, is its landing whatever took the branch
// from the clone since: a retirement, or another session that reused the slot. The landing is
// recorded on the session's stream once.
bool verified_change_landed(const workspace::Record& record, const host::HostFactory& hosts) {
  const auto verified = verified::read_record(record.identity, record.branch);
  const auto* published = std::get_if<verified::Boundary>(&verified);
  if (!published || published->change.empty() || published->change_url.empty() || published->tip.empty()) return false;
  auto slug = remote_host_for_identity(record.identity);
  if (!slug.ok()) return false;
  auto host = hosts.open_host(*slug);
  if (!host.ok() || !*host) return false;
  auto merged = (*host)->change_state_and_head(published->change);
  if (!merged.ok() || !*merged || (*merged)->merge_commit.empty()) return false;
  const host::MergeRecord& merge = **merged;
  const std::string head = merge.head.empty() ? published->tip : merge.head;
  auto session_stream = stream::open(record.token);
  if (session_stream.ok() && journal_names_merge(*session_stream, published->change_url)) {
    const git::RepoPair repo(record.publication_checkout);
    return git::object_exists(repo, head) &&
           tip_contained_in(record.publication_checkout, published->tip, head) == true &&
           origin_base_carries(record.publication_checkout, record.base, merge.merge_commit);
  }
  auto registry = registry::load();
  if (!registry.ok()) return false;
  ReportedWork work;
  work.identity = record.identity;
  work.branch = record.branch;
  work.change_url = published->change_url;
  work.tip = published->tip;
  work.checkout = record.publication_checkout;
  work.journal = release::JournalRequest{record.token, record.identity, std::nullopt};
  work.base = record.base;
  const std::string change = published->change;
  const std::optional<Moment> at = commit_time_millis([&] { return (*host)->merged_at(change); });
  return record_reported_merge(work, *registry, ReportedMerge{merge.merge_commit, head}, at).has_value();
}

}  // namespace

SessionOutcome session_outcome(const PublicationRequest& request, const PublicationOutcome& outcome) {
  return std::visit(
      [&](const auto& o) -> SessionOutcome {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, NothingToPublish>) {
          return {Kind::NothingToPublish, {}, {}};
        } else if constexpr (std::is_same_v<T, Landed>) {
          if (o.url) return {Kind::Merged, *o.url, {}};
          return {Kind::Merged, fmt::format("origin/{} ({})", request.change_base.base_name(), o.commit), {}};
        } else if constexpr (std::is_same_v<T, ChangeOpened>) {
          if (request.adopted) return {Kind::PushedIntoDraft, o.url, {}};
          switch (o.standing) {
            case ChangeOpened::Standing::Draft: return {Kind::OpenedAsDraft, o.url, {}};
            case ChangeOpened::Standing::KeptForReview: return {Kind::GreenDraft, o.url, {}};
            case ChangeOpened::Standing::Open: break;
          }
          return {Kind::Opened, o.url, {}};
        } else if constexpr (std::is_same_v<T, LeftOpen>) {
          const std::string url = o.change.url.href();
          if (held(request.draft_reason)) return {Kind::OpenedAsDraft, url, {}};
          if (opens_as_draft(request) && request.policy.approvals == policy::Approvals::Required)
            return {Kind::GreenDraft, url, {}};
          return {Kind::Opened, url, {}};
        } else if constexpr (std::is_same_v<T, ArmedNotMergedYet>) {
          return {Kind::MergeQueued, o.change.url.href(), {}};
        } else {
          static_assert(std::is_same_v<T, MergeArmedWaiting>);
          PublicationFailed failed;
          failed.kind = failure_kind_of(o.kind);
          failed.text = std::string(kind_prefix(o.kind)) + o.explanation;
          return {Kind::Failed, o.change.url.href(), failed};
        }
      },
      outcome);
}

int narrowness_rank(MergePolicy mode) {
  switch (mode) {
    case MergePolicy::LocalDirect: return 0;
    case MergePolicy::ChangeDirect: return 1;
    case MergePolicy::ChangeAuto: return 2;
    case MergePolicy::ChangeOpen: return 3;
  }
  return 0;
}

std::string_view policy_word(MergePolicy mode) { return records::word(mode); }

PublicationFailureKind failure_kind_of(ErrorKind kind) {
  using F = PublicationFailureKind;
  switch (kind) {
    case ErrorKind::NotImplemented: return F::NotImplemented;
    case ErrorKind::GateFailed: return F::GateFailed;
    case ErrorKind::InvalidInput: return F::InvalidInput;
    case ErrorKind::SyncConflict: return F::SyncConflict;
    case ErrorKind::RequiredCheckFailed: return F::RequiredCheckFailed;
    case ErrorKind::ChecksUnsettled: return F::ChecksUnsettled;
    case ErrorKind::PushRejected: return F::PushRejected;
    case ErrorKind::HostPrerequisiteMissing: return F::HostPrerequisiteMissing;
    case ErrorKind::PushedMergePathUnverified: return F::PushedMergePathUnverified;
    case ErrorKind::PublicationCancelled: return F::PublicationCancelled;
    default: return F::InvalidInput;
  }
}

ErrorKind error_kind_of(PublicationFailureKind kind) {
  using F = PublicationFailureKind;
  switch (kind) {
    case F::GateFailed: return ErrorKind::GateFailed;
    case F::InvalidInput: return ErrorKind::InvalidInput;
    case F::SyncConflict: return ErrorKind::SyncConflict;
    case F::NotImplemented: return ErrorKind::NotImplemented;
    case F::RequiredCheckFailed: return ErrorKind::RequiredCheckFailed;
    case F::ChecksUnsettled: return ErrorKind::ChecksUnsettled;
    case F::PushRejected: return ErrorKind::PushRejected;
    case F::PushedMergePathUnverified: return ErrorKind::PushedMergePathUnverified;
    case F::HostPrerequisiteMissing: return ErrorKind::HostPrerequisiteMissing;
    case F::PublicationCancelled: return ErrorKind::PublicationCancelled;
  }
  return ErrorKind::InvalidInput;
}

PublicationFailed fail_publication(const std::string& branch, const branch_locate::PublicationCheckouts& checkouts,
                                   PublicationFailureKind kind, std::string text, ErrorCause cause) {
  PublicationFailed failed{kind, std::move(text), branch, checkouts.execution, false, cause};
  auto carried = git::fetch_branch_from_path(checkouts.execution, checkouts.work, branch);
  failed.carried = carried.ok() && *carried;
  return failed;
}

Result<ChangeBase> session_base_state(const workspace::Record& record) {
  KORVEL_TRY_ASSIGN(ChangeBase base, session_change_base(record, record.publication_checkout));
  KORVEL_TRY_ASSIGN(PublicationBase settled, publication_change_base(record.clone, record.branch, base));
  return settled.base;
}

Result<PublishAnswer> publish_session(const std::string& token, const PublishOptions& options,
                                      const host::HostFactory& hosts, const PublicationHook& hook) {
  // The record, and no unfinished merge in its worktree.
  KORVEL_TRY_ASSIGN(workspace::Record record, workspace::read_session_record(token));
  KORVEL_TRY_ASSIGN(locks::LockGuard running, hold_run_root(record));
  // A retirement that finished while this waited may have closed the session and taken its branch.
  KORVEL_TRY_ASSIGN(record, workspace::read_session_record(token));
  if (record.state == workspace::SessionState::Closed && !git::resolve_commit(record.clone, "refs/heads/" + record.branch)) {
    if (verified_change_landed(record, hosts)) return PublishAnswer{{Kind::NothingToPublish, {}, {}}, token, record.identity, {}};
    return refuse(fmt::format(
        "session {} is closed and its branch {} is gone from {}: a retirement took it, so there is nothing of it left "
        "to publish. Nothing was pushed",
        token, record.branch, record.clone.string()));
  }
  const std::string command = shell_words::command_line({"korvel", "publish", token});
  // One process publishes a session at a time: two at once would each open, merge or push what
  // the other already did. The lock ends with the process, however it ends; the record is read
  // again under it, as the publication before may have changed it.
  const std::string lock_name = workspace::publication_lock_name(token);
  KORVEL_TRY_ASSIGN(std::optional<locks::LockGuard> publishing, locks::try_lock(lock_name, false));
  if (!publishing) {
    return refuse(fmt::format(
        "session {} is being published by another korvel process ({}), and one process publishes a session at a "
        "time; nothing was done here. Once it has ended, `korvel status {}` says where the session stands",
        token, locks::holder_of(lock_name), token));
  }
  KORVEL_TRY_ASSIGN(record, workspace::read_session_record(token));
  // A publication killed in its catch-up left its own merge, staged whole: committing it is that
  // merge. Any other merge in progress is somebody's, and refused.
  KORVEL_TRY(workspace::conclude_stopped_base_merge(record.worktree, record.branch, record.base));
  KORVEL_TRY(workspace::refuse_unfinished_merge(record.worktree, record.branch,
                                          fmt::format("publish it again with `{}`", command)));
  KORVEL_TRY(workspace::refuse_other_branch(record, fmt::format("publish it again with `{}`", command)));
  // The repository and its effective policy.
  KORVEL_TRY_ASSIGN(registry::Registry registry, registry::load());
  KORVEL_TRY_ASSIGN(registry::ResolvedRepository repository, registry::resolve_repository(registry, record.identity));
  KORVEL_TRY_ASSIGN(policy::LoadedRules rules, policy::load_rules(registry));
  const policy::ResolvedPolicy resolved = policy::policy_for_identity(rules.rules, rules.path, repository);
  // A per-run policy may narrow, never widen.
  MergePolicy mode = resolved.publication;
  if (options.policy) {
    if (narrowness_rank(*options.policy) < narrowness_rank(resolved.publication)) {
      return refuse(fmt::format(
          "--policy {} would widen the policy this repository resolves to ({}); a per-run policy may narrow but never "
          "widen",
          policy_word(*options.policy), policy_word(resolved.publication)));
    }
    mode = *options.policy;
  }
  // Deferring the checks into an adopted draft.
  if (options.adopt && !options.defer_checks) {
    return refuse(fmt::format(
        "--adopt {} is the draft a --defer-checks publication pushes into, and this publication does not defer its "
        "checks: add --defer-checks, or drop --adopt. Nothing was pushed",
        options.adopt->href()));
  }
  if (options.defer_checks) {
    if (!options.adopt) {
      return refuse(fmt::format(
          "--defer-checks publishes into a draft that is already open, and names no host call to find it with: name "
          "it with --adopt <URL>. Nothing was pushed; `{}` publishes and watches the checks instead",
          command));
    }
    if (options.draft_reason) {
      return refuse(
          "--defer-checks pushes into a draft held for its user's review, and a draft reason asks for a different "
          "draft: drop one of them. Nothing was pushed");
    }
    if (mode != MergePolicy::ChangeOpen || resolved.approvals == policy::Approvals::None) {
      return refuse(fmt::format(
          "--defer-checks is for a change request held for review — a change-open identity whose approvals are "
          "required — and {} publishes {} here, so its checks are what decides it. Nothing was pushed; `{}` publishes "
          "and watches them",
          repository.identity, policy_word(mode), command));
    }
    const std::string url = options.adopt->href();
    KORVEL_TRY_ASSIGN(change_url::ChangeUrl parsed, change_url::parse(url));
    if (parsed.repository_key != repository.identity) {
      return refuse(fmt::format("{} is a change request of {}, and session {} publishes to {}. Nothing was pushed", url,
                                parsed.repository_key, token, repository.identity));
    }
    KORVEL_TRY_ASSIGN(std::optional<std::string> head, options.stages.recorded_head
                                                           ? options.stages.recorded_head(url)
                                                           : read_head_records(url, {}));
    if (!head) {
      return refuse(fmt::format(
          "this host holds no record of which branch {} carries — no standings read that saw its head and no change "
          "request this host opened — and a --defer-checks publication asks the host nothing, so it cannot tell "
          "whether it is session {}'s. Nothing was pushed: read it with `korvel change standings`, or publish with "
          "`{}`, which reads the host",
          url, token, command));
    }
    if (*head != record.branch) {
      return refuse(fmt::format(
          "{} carries {} by this host's newest record of it, and session {} is on {}, so it is not this session's "
          "change request. Nothing was pushed",
          url, *head, token, record.branch));
    }
  }
  // A local-direct publication waits its turn to land before it looks at anything, so that what
  // it reads stays true until it lands; the publication checkout's status runs from here on,
  // beside the look at the session's own work.
  std::optional<LandingTurn> turn;
  if (mode == MergePolicy::LocalDirect && !options.draft_reason) {
    auto taken = take_landing_turn(record.publication_checkout, [&hook] { return hook.is_cancelled(); });
    if (!taken.ok()) return taken.error();
    if (*taken) turn.emplace(std::move(**taken));
  }
  // From here on the publication leaves a trace.
  KORVEL_TRY_ASSIGN(stream::EventStream stream, stream::open(token));
  stream::with_label(stream, "identity", record.identity);
  // Work left in the worktree is committed first.
  KORVEL_TRY_ASSIGN(bool dirty, git::is_dirty(record.worktree));
  std::vector<std::string> left_out;
  if (dirty) {
    KORVEL_TRY(workspace::preserve_session_work(record, stream, false));
    // What a submodule's checkout holds is no part of any commit here: the answer says so.
    KORVEL_TRY_ASSIGN(left_out, git::submodules_with_own_changes(record.worktree));
  }
  // The change base, the request, the drive.
  KORVEL_TRY_ASSIGN(ChangeBase change_base, session_change_base(record, repository.checkout));
  // The user's push.recurseSubmodules=check, asked where the session's submodules are checked
  // out: the landing is pushed from elsewhere, where git could not see the commit to refuse it.
  KORVEL_TRY_ASSIGN(std::vector<git::SubmoduleBump> unpushed,
                    git::bumps_on_no_remote(record.worktree, "refs/remotes/origin/" + change_base.base_name()));
  if (!unpushed.empty()) {
    std::string named;
    for (const auto& bump : unpushed) named += fmt::format("{}{} at {}", named.empty() ? "" : ", ", bump.path, bump.commit);
    return refuse(fmt::format(
        "this branch moves the submodule {} to a commit no remote of the submodule holds, and push.recurseSubmodules "
        "is check, under which git pushes no such commit. Nothing was pushed: push it from the submodule first, then "
        "publish again with `{}`",
        named, command));
  }
  PublicationRequest request = publication_request_for(
      repository, resolved, mode,
      trailers::TrailerKeys::from_prefix(rules.rules.trailer_prefix.value_or(std::string(trailers::kDefaultPrefix))),
      {record.clone, record.worktree, record.execution_checkout, record.publication_checkout,
       record.execution_checkout},
      record.branch, change_base, hosts);
  request.run_root = record.run_root;
  request.title = options.title;
  request.body = options.body;
  if (options.defer_checks) request.adopted = options.adopt;
  request.draft_reason = options.draft_reason;
  request.term_scope = options.term_scope ? boundary::TermScope::of(*options.term_scope)
                                          : boundary::TermScope::all_private();
  request.cancelled = [&hook] { return hook.is_cancelled(); };
  request.stages = options.stages;
  if (turn) request.landing_turn = &*turn;

  PublishAnswer answer{{}, token, repository.identity, mode};
  auto driven = drive_publication(request, stream);
  // The landing is over, whatever became of it: the next one may go.
  request.landing_turn = nullptr;
  turn.reset();
  // A failure carries the branch out of the clone; a success updates the record.
  if (!driven.ok()) {
    answer.outcome.kind = Kind::Failed;
    answer.outcome.failure = fail_publication(record.branch, request.checkouts, failure_kind_of(driven.error().kind()),
                                              driven.error().fmt(), driven.error().cause());
    return answer;
  }
  answer.outcome = session_outcome(request, driven->outcome);
  answer.outcome.left_out = std::move(left_out);
  if (answer.outcome.kind == Kind::Failed) {
    auto& failed = *answer.outcome.failure;
    answer.outcome.failure = fail_publication(record.branch, request.checkouts, failed.kind, failed.text);
    return answer;
  }
  const bool base_changed = !(driven->change_base == change_base);
  const bool stays_open = answer.outcome.kind == Kind::OpenedAsDraft && held(options.draft_reason);
  if (stays_open && !base_changed) return answer;
  workspace::SessionChange change;
  change.record_change_base = base_changed;
  change.change_base = driven->change_base.base_name();
  change.stays_open = stays_open;
  KORVEL_TRY(workspace::update_session_record(token, change));
  return answer;
}

}  // namespace korvel::publish
