#include "publish/drive.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "git/hooks.hpp"
#include "git/history.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/touched_paths.hpp"
#include "merge_path/merge_path.hpp"
#include "platform/read_file.hpp"
#include "publish/base_carries.hpp"
#include "publish/change_opening.hpp"
#include "publish/hand_off.hpp"
#include "publish/landing_turn.hpp"
#include "publish/publication_utils.hpp"
#include "publish/publishing_push.hpp"
#include "publish/reported_merge.hpp"
#include "registry/store.hpp"
#include "verified/verified.hpp"

namespace korvel::publish {

namespace {

using records::Value;

// A draft reason is one of two kinds; each names the draft and what landing it would undo.
struct DraftWording {
  std::string draft;
  std::string consequence;
};

DraftWording wording_of(const host::DraftReason& reason) {
  if (const auto* held = std::get_if<host::HeldDraft>(&reason)) {
    return {fmt::format("a draft held by the session that opened it ({})", held->because),
            "the work would land while the session is still making it"};
  }
  const auto& awaiting = std::get<host::AwaitingReleaseDraft>(reason);
  return {fmt::format("a draft awaiting {} {}", awaiting.awaiting, awaiting.target),
          "the work would land with the very pin the draft exists to hold back"};
}

bool opens_change(records::MergePolicy mode) { return mode != records::MergePolicy::LocalDirect; }

// Whether the base already carries, by content, what the branch changed since it left it: every
// path any of its commits changed reads in the base as it reads at the tip. Retirement and status
// judge a landing the same way. A branch whose ends do not differ is left to the later steps.
Result<bool> base_carries_content(const std::filesystem::path& work, const std::string& base_ref,
                                  const std::string& tip) {
  const git::RepoPair repo(work);
  KORVEL_TRY_ASSIGN(auto fork, git::merge_base(repo, base_ref, tip));
  if (!fork) return false;
  KORVEL_TRY_ASSIGN(auto net, git::changed_paths(repo, *fork, tip));
  if (net.empty()) return false;
  KORVEL_TRY_ASSIGN(auto changed, git::touched_paths(repo, *fork, tip));
  KORVEL_TRY_ASSIGN(auto differing, git::changed_paths_under(repo, tip, base_ref, changed));
  return differing.empty();
}

// The change request this host last opened or found for the branch, when the host reports it
// merged with a head that carries the branch: its landing is recorded (unless the journal already
// holds it) and the branch has nothing left to publish. Any trouble asking answers no.
bool recorded_change_merged(const PublicationRequest& request, stream::EventStream& stream, const std::string& tip) {
  if (!request.hosts) return false;
  const auto record = verified::read_record(request.identity, request.branch);
  const auto* verified_record = std::get_if<verified::Boundary>(&record);
  if (!verified_record || verified_record->change.empty() || verified_record->change_url.empty()) return false;
  auto slug = remote_host_for_identity(request.identity);
  if (!slug.ok()) return false;
  auto host = request.hosts->open_host(*slug);
  if (!host.ok() || !*host) return false;
  auto merged = (*host)->change_state_and_head(verified_record->change);
  if (!merged.ok() || !*merged) return false;
  const host::MergeRecord& merge = **merged;
  const std::string head = merge.head.empty() ? verified_record->tip : merge.head;
  if (tip_contained_in(request.checkouts.work, tip, head) != true) return false;
  // Merged into another base, or with a commit the origin lacks: nothing reached this base.
  if (!origin_base_carries(request.checkouts.work, request.change_base.base_name(), merge.merge_commit)) return false;
  if (!journal_names_merge(stream, verified_record->change_url)) {
    if (auto registry = registry::load(); registry.ok()) {
      ReportedWork work;
      work.identity = request.identity;
      work.branch = request.branch;
      work.change_url = verified_record->change_url;
      work.tip = tip;
      work.checkout = request.checkouts.work;
      release::JournalRequest journal;
      if (stream.name.rfind("publish-branch-", 0) == 0 || stream.name.rfind("recover-", 0) == 0) {
        journal.named_stream = stream.name;
      } else {
        journal.session_token = stream.name;
        journal.session_identity = request.identity;
      }
      work.journal = journal;
      const std::optional<Moment> at =
          commit_time_millis([&] { return (*host)->merged_at(verified_record->change); });
      (void)record_reported_merge(work, *registry, ReportedMerge{merge.merge_commit, head}, at, &stream);
    }
  }
  verified::forget_record(request.identity, request.branch);
  return true;
}

// The lease a push may carry: a remote tip this run knows the branch's own history holds, or the
// tip this host last pushed and recorded for the branch. Any other tip would let the push replace
// commits nobody here has seen.
std::optional<std::string> verified_lease(const PublicationRequest& request, const std::optional<std::string>& seen,
                                          const std::optional<std::string>& own_tip) {
  if (!seen) return std::nullopt;
  if (own_tip) {
    auto contained = git::object_exists_and_ancestor(git::RepoPair(request.checkouts.work), *seen, *own_tip);
    if (contained.ok() && *contained) return seen;
  }
  const auto record = verified::read_record(request.identity, request.branch);
  if (const auto* pushed = std::get_if<verified::Boundary>(&record); pushed && pushed->tip == *seen) return seen;
  return std::nullopt;
}

}  // namespace

bool journal_names_merge(const stream::EventStream& stream, const std::string& url) {
  platform::FileRead file = platform::read_file(stream.path, platform::file_kinds::kJournal);
  if (!file.ok()) return false;
  std::string_view rest = file.text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    if (line.find("\"change-merged\"") != std::string_view::npos && line.find(url) != std::string_view::npos) return true;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

Error local_direct_draft_refusal(const PublicationRequest& request, const host::DraftReason& reason) {
  const auto words = wording_of(reason);
  return Error::InvalidInput(fmt::format(
      "{} was asked to publish as {}, and this identity publishes with local-direct, which squashes the branch onto {} "
      "and opens no change request at all — so there is nothing to draft and {}. Publish it under a change-* policy, "
      "or publish it without a draft",
      request.branch, words.draft, request.change_base.base_name(), words.consequence));
}

Result<DrivenPublication> drive_publication(const PublicationRequest& given, stream::EventStream& stream) {
  // A draft reason must be sound, and local-direct has nothing to draft.
  if (given.draft_reason) {
    KORVEL_TRY(host::validate_draft_reason(*given.draft_reason));
    if (given.mode == records::MergePolicy::LocalDirect) return local_direct_draft_refusal(given, *given.draft_reason);
  }
  // Let a merge the host reports be recorded before the branch is published again.
  if (given.stages.catch_up) given.stages.catch_up(given, &stream);
  // The next gate run counts its attempts from the journal again.
  stream.gate_attempt.reset();
  const auto& work = given.checkouts.work;
  // The remote tip before the fetch, then the fetch.
  const auto remote_tip = git::resolve_commit(work, "refs/remotes/origin/" + given.branch);
  if (git::has_origin(work)) {
    KORVEL_TRY(git::fetch_origin_locked(work));
    if (given.landing_turn) given.landing_turn->note_fetched();
    Value payload = Value::object();
    payload.set("remote", Value("origin"));
    payload.set("checkout", Value(work.string()));
    stream::record_operation_event(stream, journal::EventKind::Fetch, records::Phase::Development, std::move(payload),
                                   {}, journal::EventOutcome::none());
  }
  // A stacked branch whose change below landed is published against the trunk.
  KORVEL_TRY_ASSIGN(PublicationBase settled, publication_change_base(work, given.branch, given.change_base));
  std::optional<PublicationRequest> moved;
  if (settled.landed) {
    moved = given;
    moved->change_base = settled.base;
  }
  const PublicationRequest& request = moved ? *moved : given;
  // The base reference.
  const std::string base_ref = base_reference(work, request.change_base.base_name());
  // Every hook from here on judges the work as the base carries it, whatever the branch made of it.
  const git::HooksAsCarriedBy gates(git::resolve_commit(work, base_ref));
  // The branch as it stands before anything moves it: what its own history holds.
  const std::optional<std::string> own_tip = git::resolve_commit(work, "refs/heads/" + request.branch);
  // Work that already landed is never published again: a change request recorded for the branch
  // that the host merged, or a base that carries the branch's content though it moved on since.
  if (own_tip) {
    if (recorded_change_merged(request, stream, *own_tip)) return DrivenPublication{NothingToPublish{}, request.change_base};
    KORVEL_TRY_ASSIGN(bool carried, base_carries_content(work, base_ref, *own_tip));
    if (carried) return DrivenPublication{NothingToPublish{}, request.change_base};
  }
  // The branch brought onto the base.
  KORVEL_TRY(sync_branch_with_base(request, stream, base_ref, settled.landed));
  // Nothing to publish: no commits above the base, or none that change anything.
  KORVEL_TRY_ASSIGN(auto commits, git::git_log_messages(work, base_ref, git::branch_ref(request.branch)));
  if (commits.empty()) return DrivenPublication{NothingToPublish{}, request.change_base};
  KORVEL_TRY_ASSIGN(bool differ, git::revisions_differ(work, base_ref, git::branch_ref(request.branch)));
  if (!differ) return DrivenPublication{NothingToPublish{}, request.change_base};
  // The push lease, only on a tip this run could verify; the one it could not is kept to
  // explain a refusal.
  const std::optional<std::string> seen = settled.landed && remote_tip ? remote_tip : request.expected_remote;
  const std::optional<std::string> expected = verified_lease(request, seen, own_tip);
  // The subject, and the boundary check of what would be written. The commit it scans is
  // the one pushed, whatever lands on the branch meanwhile.
  KORVEL_TRY_ASSIGN(ChangeDescription description, describe_change(request, base_ref));
  const std::optional<std::string> scanned = git::resolve_commit(work, "refs/heads/" + request.branch);
  KORVEL_TRY(check_publication_boundary(request, base_ref, description.subject.text()));
  if (scanned && git::resolve_commit(work, "refs/heads/" + request.branch) != scanned) {
    return Error::InvalidInput(fmt::format(
        "{} moved while its publication was checked, so what was checked is not what it holds now. Nothing was "
        "pushed; publish it again",
        request.branch));
  }
  // The path of the policy.
  const git::EnvPairs env = merge_path::comparison_env(request.change_base.base_name());
  // The recorded change request may have merged while this run got here: asked again before the
  // push, so a branch the host (or a retirement after it) took from origin is not pushed back.
  if (own_tip && opens_change(request.mode) && recorded_change_merged(request, stream, *own_tip))
    return DrivenPublication{NothingToPublish{}, request.change_base};
  if (opens_change(request.mode)) {
    KORVEL_TRY_ASSIGN(auto outcome,
                      push_and_open_change(request, stream, description.subject, env, expected,
                                           PushTarget{scanned, expected ? std::nullopt : seen, own_tip}));
    return DrivenPublication{std::move(outcome), request.change_base};
  }
  KORVEL_TRY_ASSIGN(auto outcome, hand_off_local_direct(request, stream, base_ref, env, scanned));
  return DrivenPublication{std::move(outcome), request.change_base};
}

Result<PublicationOutcome> push_and_open_change(const PublicationRequest& request, stream::EventStream& stream,
                                                const subject::Subject& subject, const git::EnvPairs& comparison_env,
                                                const std::optional<std::string>& expected_remote,
                                                const PushTarget& target) {
  std::optional<std::string> change_url;
  const FollowChange follow = [&](host::RemoteHost& host, const host::ChangeRequest& change, bool found,
                                  const std::string& pushed_tip) -> Result<PublicationOutcome> {
    change_url = change.url.href();
    if (request.stages.follow) return request.stages.follow(request, stream, host, change, found, pushed_tip);
    return program_follow(request, stream, host, change, found, pushed_tip);
  };
  const auto open_change = [&](const std::string& tip) -> Result<PublicationOutcome> {
    if (!request.hosts) return Error::InvalidInput("no remote host is reachable from this publication");
    ChangeOpening opening;
    opening.identity = request.identity;
    opening.branch = request.branch;
    opening.base = request.change_base.base_name();
    opening.body = request.body;
    opening.draft_reason = request.draft_reason;
    opening.drafts_off = request.drafts_off;
    opening.checkouts = request.checkouts;
    opening.trailer_keys = request.trailer_keys;
    if (target.own_tip) {
      opening.merged_meanwhile = [&request, &stream, own = *target.own_tip] {
        return recorded_change_merged(request, stream, own);
      };
    }
    return open_or_find_change(opening, *request.hosts, stream, subject, tip, follow);
  };
  const auto into_adopted = [&](const url::Url& adopted) -> Result<PublicationOutcome> {
    return push_into_adopted_draft(request.change_base.base_name(), request.branch, stream, adopted);
  };

  Result<PublicationOutcome> outcome = Error::InvalidInput("the publication was not pushed");
  if (request.stages.push) {
    auto pushed = request.stages.push(request, stream, subject, comparison_env, expected_remote);
    if (!pushed.ok()) return pushed.error();
    const std::string tip = *pushed;
    if (request.adopted) return into_adopted(*request.adopted);
    outcome = open_change(tip);
    if (!outcome.ok()) return merge_path_unread_error(request.branch, request.checkouts.publication.string(), tip,
                                                      outcome.error());
  } else {
    PublishingPush push;
    push.identity = request.identity;
    push.branch = request.branch;
    push.worktree = request.checkouts.worktree.empty() ? request.checkouts.work : request.checkouts.worktree;
    push.run_root = request.run_root;
    push.change_base = request.change_base;
    push.checkout = request.repository.checkout.empty() ? request.checkouts.publication
                                                        : std::filesystem::path(request.repository.checkout);
    push.draft_reason = request.draft_reason;
    push.drafts_disabled = request.drafts_off;
    push.adopted = request.adopted;
    push.hosts = request.hosts;
    push.is_cancelled = request.cancelled;
    push.target = target;
    AfterPush after;
    after.open_and_record_change = open_change;
    outcome = push_publication(push, stream, comparison_env, expected_remote, after);
    if (!outcome.ok()) return outcome.error();
  }
  if (auto* landed = std::get_if<Landed>(&*outcome); landed && !landed->url) landed->url = change_url;
  return outcome;
}

}  // namespace korvel::publish
