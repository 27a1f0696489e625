#include "status/publication_state.hpp"

#include <filesystem>
#include <iterator>

#include <fmt/format.h>

#include "git/history.hpp"
#include "git/merge.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "locks/locks.hpp"
#include "publish/publication_utils.hpp"
#include "shell_words/shell_words.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "vcs/branch_holders.hpp"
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
  // Publishing again: the open session that holds the branch, else the branch itself.
  auto publish_again = [&]() -> std::vector<std::string> {
    if (session_publishes) return {"korvel", "publish", report.session->token};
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
      if (report.publication.change_url && awaiting_checks &&
          report.publication.merge_policy == records::MergePolicy::ChangeOpen) {
        if (session_publishes) {
          const auto watched = locks::is_held(workspace::publication_lock_name(report.session->token));
          if (watched.ok() && !*watched)
            return with(publish_again(),
                        fmt::format("{} is a draft awaiting its required checks, and no publication of session {} is "
                                    "watching them, so nothing lifts the draft or keeps it for review until the "
                                    "session is published again: that takes it up where it stopped",
                                    change, report.session->token));
        } else {
          // Published by name: the publication that watches holds the lease of its run root for as
          // long as it runs, and no lease held means no watcher.
          const auto watched = vcs::find_branch_holder(report.identity.key, report.branch.name, {});
          if (watched.ok() && !*watched)
            return with(publish_again(),
                        fmt::format("{} is a draft awaiting its required checks, and no publication of branch {} is "
                                    "watching them, so nothing lifts the draft or keeps it for review until the "
                                    "branch is published again: that takes it up where it stopped",
                                    change, branch));
        }
      }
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
  if (report.branch.holders.empty())
    return none(fmt::format(
        "no checkout or run clone of identity {} holds branch {}, so there is nothing here to publish. `korvel import` "
        "makes a branch reachable again",
        text::quoted(report.identity.key), branch));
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

}  // namespace

records::NextStep suggest_next_step(const StatusReport& report) {
  records::NextStep next = next_step_as_found(report);
  if (!report.session || !next.command ||
      *next.command != shell_words::command_line({"korvel", "publish", report.session->token}))
    return next;
  // Publishing refuses a merge in progress that is not the catch-up merge it concludes itself; the
  // advice is then to conclude it, never the command that would be refused.
  const std::filesystem::path& worktree = report.session->worktree;
  auto merge = git::has_unresolved_conflicts(worktree);
  if (!merge.ok() || !*merge) return next;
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
