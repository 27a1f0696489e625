#include "status/publication_state.hpp"

#include <filesystem>
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "git/git_text.hpp"
#include "git/history.hpp"
#include "git/merge.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "git/verbs.hpp"
#include "locks/locks.hpp"
#include "publish/publication_utils.hpp"
#include "shell_words/shell_words.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "vcs/branch_holders.hpp"
#include "verified/verified.hpp"
#include "workspace/close.hpp"
#include "workspace/preserve_work.hpp"

namespace korvel::status {

using records::LandingState;

namespace {

// Each state's word in JSON answers and its phrase in prose, side by side so they cannot drift.
struct StateNames {
  PublicationState state;
  std::string_view word;
  std::string_view phrase;
};
constexpr StateNames kStateNames[] = {
    {PublicationState::Landed, "landed", "landed"},
    {PublicationState::Queued, "queued", "queued"},
    {PublicationState::Open, "open", "open"},
    {PublicationState::ClosedWithoutLanding, "closed-without-landing", "closed without landing"},
    {PublicationState::Published, "published", "published (the host could not be asked what became of it)"},
    {PublicationState::LandedInPart, "landed-in-part", "landed in part (the branch has gone on since)"},
    {PublicationState::MaybeLanded, "maybe-landed",
     "maybe landed (the base carries it and nothing records that it did)"},
    {PublicationState::NothingToPublish, "nothing-to-publish", "nothing to publish"},
    {PublicationState::Unpublished, "unpublished", "unpublished"},
};

struct ProvenanceNames {
  Provenance provenance;
  std::string_view word;
  std::string_view phrase;
};
constexpr ProvenanceNames kProvenanceNames[] = {
    {Provenance::Complete, "complete", "complete"},
    {Provenance::IncompleteUnattested, "incomplete-unattested", "incomplete (unattested)"},
    {Provenance::IncompleteAttested, "incomplete-attested", "incomplete (attested)"},
};

const StateNames& names_of(PublicationState state) {
  for (const auto& n : kStateNames)
    if (n.state == state) return n;
  return kStateNames[std::size(kStateNames) - 1];  // unpublished
}

const ProvenanceNames& names_of(Provenance provenance) {
  for (const auto& n : kProvenanceNames)
    if (n.provenance == provenance) return n;
  return kProvenanceNames[0];  // complete
}

}  // namespace

// How many of the paths the branch changed since it left the base read otherwise in the base; none
// when git cannot tell or the two share no history.
std::optional<std::size_t> paths_base_lacks(const std::filesystem::path& place, const std::string& base,
                                            const std::string& tip) {
  const git::RepoPair repo(place);
  auto fork = git::merge_base(repo, base, tip);
  if (!fork.ok() || !*fork) return std::nullopt;
  auto changed = git::changed_paths(repo, **fork, tip);
  if (!changed.ok()) return std::nullopt;
  if (changed->empty()) return std::size_t{0};
  auto differing = git::changed_paths_under(repo, tip, base, *changed);
  if (!differing.ok()) return std::nullopt;
  return differing->size();
}

std::string_view publication_state_word(PublicationState state) { return names_of(state).word; }
std::string_view publication_state_phrase(PublicationState state) { return names_of(state).phrase; }
std::string_view provenance_word(Provenance provenance) { return names_of(provenance).word; }
std::string_view provenance_phrase(Provenance provenance) { return names_of(provenance).phrase; }

PublicationState publication_state_code(const std::optional<LandingStatus>& landing, bool copy_chosen,
                                        std::optional<std::uint64_t> ahead, HostAnswer host, RecordedChange recorded) {
  if (landing && landing->state == LandingState::Yes) return PublicationState::Landed;
  if (landing && landing->state == LandingState::InPart) return PublicationState::LandedInPart;
  if (landing && landing->state == LandingState::Unknown)
    return copy_chosen && ahead && *ahead == 0 ? PublicationState::NothingToPublish : PublicationState::MaybeLanded;
  if (host == HostAnswer::Open)
    return recorded == RecordedChange::RecordedAndQueued ? PublicationState::Queued : PublicationState::Open;
  if (recorded != RecordedChange::None)
    return host == HostAnswer::Unavailable ? PublicationState::Published : PublicationState::ClosedWithoutLanding;
  return PublicationState::Unpublished;
}

std::string_view evidence_phrase(records::EvidenceTier tier) {
  switch (tier) {
    case records::EvidenceTier::RecordedLanding:
      return "a recorded landing";
    case records::EvidenceTier::ChangeRequest:
      return "the change request's number in the base";
    case records::EvidenceTier::Trailer:
      return "a landing trailer on the base";
    case records::EvidenceTier::Retired:
      return "the branch's recorded retirement";
  }
  return "a recorded landing";
}

namespace {

records::NextStep next_step_as_found(const StatusReport& report) {
  const std::string branch = text::quoted(report.branch.name);
  const std::string& base = report.branch.base;
  const std::string change = report.publication.change_url.value_or("the change request");
  const std::string checkout = report.identity.publication_checkout.string();
  const auto& landed = report.publication.landed;
  const records::LandingEvidence evidence = landed.evidence.value_or(records::LandingEvidence{});
  auto none = [](std::string because) { return records::NextStep{std::nullopt, std::move(because)}; };
  auto with = [](std::vector<std::string> words, std::string because) {
    return records::NextStep{shell_words::command_line(words), std::move(because)};
  };
  // Only a session that still has its worktree can publish; without it the branch is published by name.
  std::error_code missing;
  const bool session_publishes = report.session && report.session->state == records::SessionState::Open &&
                                 std::filesystem::is_directory(report.session->worktree, missing);
  // Publishing again: the open session that holds the branch, else the branch itself, through the
  // one verb that takes an unattested step (a recovery's attestation is not in the branch here
  // until the recovery that pushed it is taken up).
  auto publish_again = [&]() -> std::vector<std::string> {
    if (session_publishes) return {"korvel", "publish", report.session->token};
    if (report.branch.provenance == Provenance::IncompleteUnattested)
      return {"korvel", "recover", report.branch.name, "--repo", checkout};
    return {"korvel", "publish-branch", report.branch.name, "--repo", checkout};
  };

  // A required check that failed fails a publication taken up again the same way, and a merge the
  // host queued waits on it for ever: the work itself is what has to change.
  auto failed_required_check = [&](bool queued) -> std::optional<records::NextStep> {
    std::vector<std::string> failed;
    if (report.checks.available)
      for (const auto& check : report.checks.checks)
        if (check.outcome == publish::CheckOutcome::Failed && check.required != Tristate::No)
          failed.push_back(text::quoted(check.name));
    if (!report.publication.change_url || failed.empty()) return std::nullopt;
    const std::string where = session_publishes ? fmt::format("in the worktree of session {} ({})",
                                                              report.session->token, report.session->worktree.string())
                                                : fmt::format("on branch {}", branch);
    return with(publish_again(),
                fmt::format("the required check{} {} failed on {}, {}: fix the work {}, commit it, then publish it "
                            "again",
                            failed.size() == 1 ? "" : "s", text::list_at_most_ten(failed), change,
                            queued ? "so the merge the host has queued never lands it"
                                   : "and publishing the same work again fails it the same way",
                            where));
  };

  if (report.branch.stack_base) {
    std::vector<std::string> items;
    const auto& parents = *report.branch.stack_base;
    for (std::size_t i = 0; i < parents.size() && i < 10; ++i)
      items.push_back(parents[i].branch + "@" + parents[i].head);
    if (parents.size() > 10) items.push_back(fmt::format("and {} more", parents.size() - 10));
    return none(fmt::format("branch {} is a stack base: it merges {} onto {} for the changes drafted against it, and is "
                            "never landed itself — each parent lands through its own change request. `korvel "
                            "stack-base` advances it",
                            branch, text::join(items, ", "), base));
  }
  switch (report.publication.state) {
    case PublicationState::Landed:
      // An open session of landed work is the one thing left to finish.
      if (report.session && report.session->state == records::SessionState::Open)
        return with({"korvel", "session", "close", report.session->token},
                    fmt::format("the work landed: {} says branch {} reached {}, and session {} is still open on it: "
                                "closing it is all that is left",
                                evidence_phrase(evidence.tier), branch, base, report.session->token));
      return none(fmt::format("the work landed: {} says branch {} reached {}. Nothing advances it",
                              evidence_phrase(evidence.tier), branch, base));
    case PublicationState::Queued:
      if (auto fix_first = failed_required_check(true)) return *fix_first;
      return none(
          fmt::format("the host has queued the merge of {} and lands it once its required checks pass", change));
    case PublicationState::Open: {
      // Moved onto another base on the host: what lands it there does not land the work here.
      if (report.publication.change_url && report.publication.open_into) {
        const std::string& target =
            report.publication.asked_base.empty() ? report.branch.base : report.publication.asked_base;
        return with({"korvel", "change", "retarget", *report.publication.change_url, "--base", target},
                    fmt::format("{} is open on the host into {}, not into {}, the base this work targets: merging it "
                                "there would not land the work on {}, and publishing again would open a second change "
                                "request beside it. Moving it back onto {} is what lets it land",
                                change, *report.publication.open_into, target, target, target));
      }
      if (report.publication.change_url && report.publication.merge_refused)
        return with(publish_again(),
                    fmt::format("the host refused the merge of {} that its publication asked for ({}), so nothing is "
                                "queued to land it and it stays open. Once what the host refused on is mended, "
                                "publishing it again asks for the merge anew",
                                change, report.publication.merge_refused->reason));
      if (auto fix_first = failed_required_check(false)) return *fix_first;
      // A policy that merges: the change request is open only because its publication stopped
      // before asking the host to land it, and publishing it again takes it up there. A draft held
      // for a reason was not stopped; it waits for that.
      const bool held_for_a_reason =
          report.publication.draft && std::holds_alternative<fold::Asked>(*report.publication.draft);
      if (report.publication.change_url && !report.publication.merge_queued && !held_for_a_reason &&
          (report.publication.merge_policy == records::MergePolicy::ChangeDirect ||
           report.publication.merge_policy == records::MergePolicy::ChangeAuto))
        return with(publish_again(),
                    fmt::format("{} is open on the host, and its {} publication stopped before asking the host to "
                                "merge it, so nothing lands it until it is published again: that takes it up where "
                                "it stopped and lands it",
                                change, records::word(report.publication.merge_policy)));
      // A draft opened to await its checks is lifted, or kept for review, only by the publication
      // that watches them: once no process publishes the session, publishing it again takes it up.
      const bool awaiting_checks = report.publication.draft &&
                                   std::holds_alternative<fold::AwaitingChecks>(*report.publication.draft) &&
                                   report.publication.held_as_draft.value_or(false) &&
                                   !report.publication.draft_kept_for_review;
      // A publication that runs holds its lock (a session's) or the lease of its run root (a branch
      // published by name) for as long as it runs; none held means nothing watches the draft.
      auto unwatched = [&] {
        if (session_publishes) {
          const auto watched = locks::is_held(workspace::publication_lock_name(report.session->token));
          return watched.ok() && !*watched;
        }
        const auto watched = vcs::find_branch_holder(report.identity.key, report.branch.name, {});
        return watched.ok() && !*watched;
      };
      const std::string publisher = session_publishes ? fmt::format("session {}", report.session->token)
                                                      : fmt::format("branch {}", branch);
      if (report.publication.change_url && awaiting_checks &&
          report.publication.merge_policy == records::MergePolicy::ChangeOpen && unwatched())
        return with(publish_again(),
                    fmt::format("{} is a draft awaiting its required checks, and no publication of {} is watching "
                                "them, so nothing lifts the draft or keeps it for review until the {} is published "
                                "again: that takes it up where it stopped",
                                change, publisher, session_publishes ? "session" : "branch"));
      // A draft of the branch that no publication recorded opening: the one that opened it stopped
      // before it could, so nothing watches its checks or lifts it, and publishing again takes it up.
      if (report.publication.change_url && !report.publication.change_recorded &&
          report.publication.held_as_draft.value_or(false) &&
          report.publication.merge_policy == records::MergePolicy::ChangeOpen && unwatched())
        return with(publish_again(),
                    fmt::format("{} is a draft on the host from branch {}, and no publication recorded opening it: "
                                "the publication of {} that opened it stopped before it could, and none is running, "
                                "so nothing watches its checks or lifts the draft until the {} is published again: "
                                "that takes it up where it stopped and finishes it",
                                change, branch, publisher, session_publishes ? "session" : "branch"));
      // A draft held for its user's review waits for nothing the host does: only lifting it lands it.
      if (report.publication.change_url && held_for_a_reason) {
        const auto& asked = std::get<fold::Asked>(*report.publication.draft);
        if (const auto* held = std::get_if<fold::Held>(&asked.request)) {
          if (session_publishes)
            return with({"korvel", "change", "ready", report.session->token},
                        fmt::format("{} is held as a draft ({}), and a draft does not land: once it is ready, lift "
                                    "the draft, and it lands when what its policy waits for is done",
                                    change, held->because));
          return none(fmt::format("{} is held as a draft ({}), and a draft does not land: it lands only once the "
                                  "draft is lifted on the host and what its policy waits for is done",
                                  change, held->because));
        }
      }
      return none(fmt::format(
          "{} is open on the host and lands when what its policy waits for — review, or the host's required checks — "
          "is done",
          change));
    }
    case PublicationState::Published:
      return none(fmt::format(
          "{} was opened for this branch, and the host could not be asked what became of it; the checks section says "
          "why",
          change));
    case PublicationState::MaybeLanded: {
      // Where the branch was read, against the base as that place names it: the publication
      // checkout may hold neither the branch nor a current base.
      const std::string place = report.branch.measured_in ? report.branch.measured_in->string() : checkout;
      const std::string& against = report.branch.measured_base.empty() ? base : report.branch.measured_base;
      const std::string diff =
          shell_words::command_line({"git", "-C", place, "diff", "--stat",
                                     against + "..." + git::runnable_ref_name(place, git::branch_ref(report.branch.name))});
      const std::string tip = git::runnable_ref_name(place, git::branch_ref(report.branch.name));
      const std::optional<std::size_t> lacking = paths_base_lacks(place, against, tip);
      if (lacking && *lacking == 0)
        return none(fmt::format(
            "nothing records that branch {0} reached {1}: no landing, no change request's number in the base's "
            "history, and no landing trailer. {1} does already carry everything it changed, which is what a landing "
            "nobody recorded looks like — and also what somebody else making the same change looks like. Read it "
            "with `{2}` before publishing it",
            branch, base, diff));
      // Undecided for another reason (a commit of the same subject in the base, or no common history):
      // what the base carries is said as it was found.
      const std::string found =
          lacking ? fmt::format("{} does not carry everything it changed: {} path(s) it changed read otherwise there",
                                base, *lacking)
                  : fmt::format("It could not be read whether {} carries everything it changed", base);
      return none(fmt::format(
          "nothing records that branch {0} reached {1}: no landing, no change request's number in the base's history, "
          "and no landing trailer, yet history does not rule a landing out. {2}. Read it with `{3}` before publishing "
          "it",
          branch, base, found, diff));
    }
    case PublicationState::NothingToPublish: {
      // What the branch's commits carry is only part of the work: an open session's worktree may
      // hold more, uncommitted, and publishing the session commits and lands it.
      if (session_publishes) {
        auto dirty = git::is_dirty(report.session->worktree);
        if (dirty.ok() && *dirty)
          return with(publish_again(),
                      fmt::format("branch {} has nothing {} does not already carry, but the worktree of session {} "
                                  "({}) holds uncommitted work, which publishing the session commits and lands",
                                  branch, base, report.session->token, report.session->worktree.string()));
      }
      return none(fmt::format("branch {} has nothing {} does not already carry, so there is nothing to publish", branch,
                              base));
    }
    case PublicationState::ClosedWithoutLanding:
    case PublicationState::LandedInPart:
    case PublicationState::Unpublished:
      break;
  }
  // Deleted here on purpose: bringing it back would undo that step, which is nobody's next step.
  if (report.branch.holders.empty() && report.retired)
    return none(fmt::format(
        "no checkout or run clone of identity {} holds branch {}: it was {} at {} (its tip then {}), which deleted it "
        "where this host held it, so there is nothing here to publish",
        text::quoted(report.identity.key), branch,
        report.retired->mode == records::RetirementMode::Reclaim ? "reclaimed" : "retired", report.retired->at,
        report.retired->tip));
  if (report.branch.holders.empty())
    return none(fmt::format(
        "no checkout or run clone of identity {} holds branch {}, so there is nothing here to publish. Where its "
        "origin still holds it, `{}` makes it reachable here again (`--from` names another repository that holds it)",
        text::quoted(report.identity.key), branch,
        shell_words::command_line({"korvel", "import", report.branch.name, "--repo", checkout})));
  // A branch a landed retry superseded holds old work: publishing it would land that a second time.
  if (report.superseded)
    return with({"korvel", "reclaim", report.branch.name, "--repo", checkout},
                fmt::format("branch {} was superseded by {}, a retry that landed, so publishing it would land the old "
                            "work a second time: reclaiming it deletes it where it differs from {} only in what the "
                            "retry replaced, and keeps it, saying what else it holds, otherwise",
                            branch, text::quoted(report.superseded->superseded_by), base));
  // An identity on no host lands only locally: under a policy that opens change requests, every
  // publication of it is refused, so the policy is what has to change first.
  if (report.publication.merge_policy != records::MergePolicy::LocalDirect) {
    auto hosted = publish::remote_host_for_identity(report.identity.key);
    if (!hosted.ok() && hosted.error().kind() == ErrorKind::InvalidInput)
      return none(fmt::format("{} is not a hosted repository, so it publishes only with local-direct, and its "
                              "publication here is {}, which refuses it: {}; then publish it",
                              report.identity.key, records::word(report.publication.merge_policy),
                              publish::local_direct_way(report.identity.key)));
  }
  // Closed by the host because its base was deleted: publishing again targets a base that is gone.
  // Restoring the base reopens it; the commit to restore it at is the one this host last saw.
  if (report.publication.state == PublicationState::ClosedWithoutLanding && report.publication.change_url &&
      report.publication.base_deleted) {
    const std::string& gone = *report.publication.base_deleted;
    if (report.publication.base_last_seen)
      return with({"korvel", "change", "reopen", *report.publication.change_url, "--restore-base-at",
                   *report.publication.base_last_seen},
                  fmt::format("the base {0} of {1} is gone from the origin, and the host closed {1} with it, so "
                              "publishing again would target a base that no longer exists: restoring {0} at {2}, "
                              "where this host last saw it, reopens {1} over it",
                              text::quoted(gone), change, *report.publication.base_last_seen));
    return none(fmt::format("the base {0} of {1} is gone from the origin, and the host closed {1} with it, so "
                            "publishing again would target a base that no longer exists: `korvel change reopen {1} "
                            "--restore-base-at COMMIT` restores {0} at the commit it is given and reopens {1} over it",
                            text::quoted(gone), change));
  }
  // Merged into another base than the work's: none of it reached this one, and only a change
  // request into it lands it here.
  if (report.publication.state == PublicationState::ClosedWithoutLanding && report.publication.change_url &&
      report.publication.merged_into && report.branch.provenance != Provenance::IncompleteUnattested)
    return with(publish_again(),
                fmt::format("{} was merged into {}, not into {}, the base this work targets, so none of it reached "
                            "{}: publishing it again opens a change request into {}, which lands it there",
                            change, *report.publication.merged_into, base, base, base));
  if (session_publishes)
    return with({"korvel", "publish", report.session->token},
                fmt::format("session {} is open and still holds branch {} (its owner is {}), so this is not preserved "
                            "work: publishing the session is what lands it",
                            report.session->token, branch, records::word(report.session->liveness)));
  if (report.branch.provenance == Provenance::IncompleteUnattested)
    return with({"korvel", "recover", report.branch.name, "--repo", checkout},
                fmt::format("branch {} is preserved and unpublished, and carries an unattested incomplete marker: only "
                            "`recover` may publish it, because publishing it means attesting that verification "
                            "cleared the step that stopped",
                            branch));
  if (landed.state == LandingState::InPart)
    return with({"korvel", "publish-branch", report.branch.name, "--repo", checkout},
                fmt::format("branch {} landed in part: {} ({}) says work of it reached {}, and it has {} commit(s) "
                            "since that the landing does not carry",
                            branch, evidence_phrase(evidence.tier), evidence.commit, base, landed.unlanded));
  return with({"korvel", "publish-branch", report.branch.name, "--repo", checkout},
              fmt::format("branch {} is preserved and unpublished: it has commits {} does not carry, and no session "
                          "holds it",
                          branch, base));
}

// Where the advised publication would publish from: the session's worktree for `korvel publish
// TOKEN`, where the branch was read for `publish-branch`; none for any other advice.
struct AdvisedPublication {
  bool by_session = false;
  std::filesystem::path place;
};
std::optional<AdvisedPublication> advised_publication(const StatusReport& report, const records::NextStep& next) {
  if (!next.command) return std::nullopt;
  const bool by_session =
      report.session && *next.command == shell_words::command_line({"korvel", "publish", report.session->token});
  const bool by_name =
      next.command->rfind(shell_words::command_line({"korvel", "publish-branch", report.branch.name}) + " ", 0) == 0;
  if (!by_session && !by_name) return std::nullopt;
  return AdvisedPublication{by_session, by_session ? report.session->worktree
                                                   : report.branch.measured_in.value_or(
                                                         report.identity.publication_checkout)};
}

// The origin's copy of the branch holds a commit the copy publishing pushes from lacks: the push is
// refused as non-fast-forward, and publishing never forces, so what the origin holds comes in first.
std::optional<records::NextStep> origin_head_moved(const StatusReport& report, const records::NextStep& next) {
  const auto advised = advised_publication(report, next);
  if (!advised) return std::nullopt;
  const std::string& branch = report.branch.name;
  const bool by_session = advised->by_session;
  const std::filesystem::path& place = advised->place;
  const auto tip = git::resolve_commit(place, git::branch_ref(branch));
  if (!tip || !git::has_origin(place)) return std::nullopt;
  // Asking the origin is a round trip on every status; only a branch that went there (pushed from
  // here, or seen there by a fetch) can have been moved there by someone else.
  const auto pushed = verified::read_record(report.identity.key, branch);
  if (!std::holds_alternative<verified::Boundary>(pushed) &&
      !git::resolve_commit(place, "refs/remotes/origin/" + branch))
    return std::nullopt;
  auto probe = git::branch_exists_on_origin(place, branch, {});
  if (!probe.ok() || probe->kind != git::OriginBranchProbe::Kind::Present || probe->id == *tip) return std::nullopt;
  const git::RepoPair repo(place);
  const bool held = git::object_exists(repo, probe->id);
  if (held) {
    auto carried = git::object_exists_and_ancestor(repo, probe->id, *tip);
    if (!carried.ok() || *carried) return std::nullopt;
  }
  // What this host last pushed tells a head replaced from one that only went on.
  std::string how = "moved since it was last published from here";
  if (const auto* last = std::get_if<verified::Boundary>(&pushed); last && last->tip != probe->id) {
    auto went_on = held ? git::object_exists_and_ancestor(repo, last->tip, probe->id) : Result<bool>(false);
    how = went_on.ok() && *went_on ? fmt::format("gained commits on top of {}, the head last published from here",
                                                 last->tip)
                                   : fmt::format("was replaced: it no longer carries {}, the head last published "
                                                 "from here",
                                                 last->tip);
  }
  const std::string where = git::path_text(place);
  const std::string fetch = shell_words::command_line({"git", "-C", where, "fetch", "origin", branch});
  const std::string bring_in =
      by_session ? fmt::format("`{}` and `{}`", fetch,
                               shell_words::command_line({"git", "-C", where, "merge", "--no-edit", "FETCH_HEAD"}))
                 : fmt::format("`{}`, then merging FETCH_HEAD into branch {} there", fetch, text::quoted(branch));
  return records::NextStep{
      next.command,
      fmt::format("the head of branch {} on origin {}: origin holds it at {}, which branch {} in {} does not carry, so "
                  "publishing it as it stands is refused as a non-fast-forward push, and publishing never forces over "
                  "what the origin holds. Bring that in with {}, resolving what conflicts, then publish it with `{}`",
                  text::quoted(branch), how, probe->id, text::quoted(branch), where, bring_in, *next.command)};
}

// The branch conflicts with its base where it was read: every publication merges the base in
// first and stops on the same conflict until the branch carries a resolution.
std::optional<records::NextStep> conflicts_with_base(const StatusReport& report, const records::NextStep& next) {
  const auto advised = advised_publication(report, next);
  if (!advised) return std::nullopt;
  const std::string& branch = report.branch.name;
  const bool by_session = advised->by_session;
  // A stacked branch is replayed, not merged: its conflict reads otherwise.
  if (report.branch.change_base && *report.branch.change_base != report.branch.base) return std::nullopt;
  const std::filesystem::path& place = advised->place;
  const std::string against = git::remote_tracking_ref(place, report.branch.base);
  const std::string tip = git::branch_ref(branch);
  const auto base_id = git::resolve_commit(place, against);
  const auto tip_id = git::resolve_commit(place, tip);
  if (!base_id || !tip_id) return std::nullopt;
  // A branch that already holds its base has nothing to merge: no merge run is needed to know it.
  if (auto holds = git::is_ancestor(git::RepoPair(place), *base_id, *tip_id); holds.ok() && *holds)
    return std::nullopt;
  auto out = git::merge_tree_write(place, against, tip);
  // git 2.39 also exits 1 for a revision it cannot find, printing nothing on standard output.
  if (!out.ok() || out->code != 1 || out->out.empty()) return std::nullopt;
  std::vector<std::string> paths;
  const auto lines = git::split_lines(out->out);
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    const auto tab = lines[i].find('\t');
    const std::string path(tab == std::string_view::npos ? lines[i] : lines[i].substr(tab + 1));
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  const std::string where = git::path_text(place);
  const std::string shown = git::runnable_ref_name(place, against);
  const std::string merge =
      by_session ? fmt::format(" with `{}`", shell_words::command_line({"git", "-C", where, "merge", shown}))
                 : std::string();
  return records::NextStep{
      next.command,
      fmt::format("{} conflicts with branch {}{}, and publishing it as it stands conflicts again, since nothing about "
                  "either has changed: resolve the conflict on it in {}, by merging {} into it{} and committing the "
                  "resolution, and then land it with `{}`, which is what publishes it",
                  shown, text::quoted(branch), paths.empty() ? "" : " in " + text::list_at_most_ten(paths), where,
                  shown, merge, *next.command)};
}

// A local landing fast-forwards the publication checkout, which it refuses while the checkout is
// on another branch or holds changes: those steps come first, and the publication after them.
std::optional<records::NextStep> publication_checkout_unfit(const StatusReport& report, const records::NextStep& next) {
  if (report.publication.merge_policy != records::MergePolicy::LocalDirect) return std::nullopt;
  if (!advised_publication(report, next)) return std::nullopt;
  const std::filesystem::path& checkout = report.identity.publication_checkout;
  const std::string where = git::path_text(checkout);
  const std::string& base = report.branch.base;
  auto current = git::current_branch(checkout);
  if (current.ok() && *current != base)
    return records::NextStep{
        std::nullopt,
        fmt::format("the publication checkout {} has {} checked out, not {}, and a local landing only fast-forwards "
                    "it on {}, so publishing is refused as it stands: put it back with `{}`, then publish with `{}`",
                    where, current->empty() ? std::string("no branch") : text::quoted(*current), base, base,
                    shell_words::command_line({"git", "-C", where, "switch", base}), *next.command)};
  auto dirty = git::is_dirty_outside_submodules(checkout);
  if (dirty.ok() && *dirty)
    return records::NextStep{
        std::nullopt,
        fmt::format("the publication checkout {} holds changes, and a local landing refuses a checkout that is "
                    "worked in, so publishing is refused as it stands: see them with `{}`, carry them elsewhere (a "
                    "branch of their own, or `git stash`), then publish with `{}`",
                    where, shell_words::command_line({"git", "-C", where, "status", "--short"}), *next.command)};
  return std::nullopt;
}

// Publishing advice as it would run: a push the origin refuses, a merge of the base that
// conflicts, or a publication checkout a local landing refuses, comes first. Each is steps in
// order, and the publication the last of them: printed as the command, it would fail as it
// stands and be printed again.
std::optional<records::NextStep> publish_advice_as_it_runs(const StatusReport& report, const records::NextStep& next) {
  std::optional<records::NextStep> first = origin_head_moved(report, next);
  if (!first) first = conflicts_with_base(report, next);
  if (!first) first = publication_checkout_unfit(report, next);
  if (first) first->command.reset();
  return first;
}

}  // namespace

records::NextStep suggest_next_step(const StatusReport& report) {
  records::NextStep next = next_step_as_found(report);
  if (!report.session || !next.command ||
      *next.command != shell_words::command_line({"korvel", "publish", report.session->token})) {
    if (auto first = publish_advice_as_it_runs(report, next)) return *first;
    return next;
  }
  // Publishing refuses a merge in progress that is not the catch-up merge it concludes itself; the
  // advice is then to conclude it, never the command that would be refused.
  const std::filesystem::path& worktree = report.session->worktree;
  auto merge = git::has_unresolved_conflicts(worktree);
  if (!merge.ok() || !*merge) {
    if (auto first = publish_advice_as_it_runs(report, next)) return *first;
    return next;
  }
  auto own = workspace::stopped_base_merge(worktree, report.branch.name, report.session->base);
  if (own.ok() && *own) return next;
  const std::string place = git::path_text(worktree);
  return records::NextStep{
      std::nullopt,
      fmt::format("session {} holds an unfinished merge of {} in its worktree {}, and publishing waits until it is "
                  "concluded: resolve each path, stage it and commit the merge with `{}`, or abandon it with `{}`; then "
                  "publish with `{}`",
                  report.session->token, (*merge)->merge_head, place,
                  shell_words::command_line({"git", "-C", place, "commit", "--no-edit"}),
                  shell_words::command_line({"git", "-C", place, "merge", "--abort"}), *next.command)};
}

}  // namespace korvel::status
