#include "publish/change_landing.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "gate_run/gate_run.hpp"
#include "git/history.hpp"
#include "git/merge.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "git/verbs.hpp"
#include "host/standings/github/checks_in_force.hpp"
#include "publish/checks_poll.hpp"
#include "publish/checks_reports.hpp"
#include "publish/publication_utils.hpp"
#include "publish/release_baselines.hpp"
#include "publish/required_checks_wait.hpp"
#include "text/text.hpp"
#include "verified/verified.hpp"

namespace korvel::publish {

namespace {

using records::Value;

void warn(const std::string& line) {
  std::fputs(("korvel: warning: " + line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::string url_text(const ChecksWatch& watch) { return watch.change.url.href(); }

void record(stream::EventStream& stream, journal::EventKind kind, records::Phase phase, Value payload) {
  stream::record_operation_event(stream, kind, phase, std::move(payload), {}, journal::EventOutcome::none());
}

std::string trimmed_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The empty commit on the session's branch that names the merge commit. It goes on the branch
// itself: a worktree that no longer has the branch checked out gets no commit, so the record is
// never left on a detached head where nothing carries it.
Result<void> record_landing_commit(const LandingInput& in, const std::string& merge) {
  const std::string message = landing_message(in.branch, merge, in.trailer_keys);
  bool on_branch = !in.record_without_worktree;
  if (on_branch) {
    auto current = git::current_branch(in.checkouts.worktree);
    on_branch = current.ok() && *current == in.branch;
  }
  if (!on_branch) {
    auto tip = git::resolve_commit(in.checkouts.work, "refs/heads/" + in.branch);
    if (!tip) return Error::InvalidInput(fmt::format("{} has no branch {}", in.checkouts.work.string(), in.branch));
    KORVEL_TRY_ASSIGN(auto made,
                      git::commit_tree_on_checked(in.checkouts.work, *tip, message));
    const std::string created = trimmed_line(made.out);
    KORVEL_TRY(git::update_ref_from_checked(in.checkouts.work, "refs/heads/" + in.branch, created, *tip));
    if (in.record_without_worktree) return ok();
  } else {
    KORVEL_TRY(git::commit_allow_empty(in.checkouts.worktree, message));
  }
  KORVEL_TRY_ASSIGN(bool taken, git::fetch_branch_from_path(in.checkouts.execution, in.checkouts.work, in.branch));
  if (!taken) {
    return Error::InvalidInput(fmt::format(
        "the checkout {} would not take the branch, so nothing outside this run carries the record",
        in.checkouts.execution.string()));
  }
  return ok();
}

// Whether the head the host merged carries the commit this publication pushed. Only a clear
// answer that it does not counts: a host or repository that cannot tell leaves the landing be.
bool merged_head_lacks_push(const LandingInput& in, ChecksWatch& watch, std::string& merged_head) {
  if (watch.head.empty()) return false;
  auto reported = watch.host->change_state_and_head(watch.change.number);
  if (!reported.ok() || !*reported || (*reported)->head.empty()) return false;
  merged_head = (*reported)->head;
  if (merged_head == watch.head) return false;
  const git::RepoPair repo(in.checkouts.work);
  if (!git::object_exists(repo, merged_head)) (void)git::fetch_origin_locked(in.checkouts.work);
  if (!git::object_exists(repo, merged_head)) return false;  // a head gone with its branch tells nothing
  auto carried = git::object_exists_and_ancestor(repo, watch.head, merged_head);
  return carried.ok() && !*carried;
}

Result<PublicationOutcome> land_at(const LandingInput& in, ChecksWatch& watch, stream::EventStream& stream,
                                   const std::string& merge) {
  const std::string number = watch.change.number;
  if (std::string head; merged_head_lacks_push(in, watch, head)) {
    return Error::InvalidInput(fmt::format(
        "{} merged at {} with the head {}, which does not carry {} that this publication pushed, so what landed "
        "there is not this publication's work and no landing was recorded for {}",
        url_text(watch), merge, head, watch.head, in.branch));
  }
  std::optional<gate_run::Clock::time_point> at;
  if (auto moment = commit_time_millis([&] { return watch.host->merged_at(number); })) at = *moment;
  Value merged = Value::object();
  merged.set("url", Value(url_text(watch)));
  merged.set("sha", Value(merge));
  // The head that was merged lets a later judgement prove the branch landed from the record.
  merged.set("head", Value(watch.head));
  record(stream, journal::EventKind::ChangeMerged, records::Phase::Review,
         gate_run::landing_payload(std::move(merged), at, merge));
  Value completed = Value::object();
  completed.set("identity", Value(in.queue_key));
  completed.set("sha", Value(merge));
  record(stream, journal::EventKind::MergeCompleted, records::Phase::Integrate,
         gate_run::landing_payload(std::move(completed), at, merge));
  verified::forget_record(in.identity, in.branch);
  if (auto recorded = record_landing_commit(in, merge); !recorded.ok()) {
    warn(fmt::format("{} merged at {}, and the landing was not recorded on the branch: {}", in.branch, merge,
                     recorded.error().message()));
  }
  capture_release_baselines(in.identity, merge, stream);
  hand_back_landing(in.checkouts.publication, in.base, in.branch, merge,
                    fast_forward_checkout(in.checkouts.publication, in.base));
  return PublicationOutcome{Landed{merge, url_text(watch)}};
}

PublicationOutcome armed_waiting(ChecksWatch& watch, stream::EventStream& stream, const std::string& reason) {
  Value payload = Value::object();
  payload.set("url", Value(url_text(watch)));
  payload.set("head", Value(watch.head));
  record(stream, journal::EventKind::MergeArmed, records::Phase::Review, std::move(payload));
  return MergeArmedWaiting{watch.change, watch.head,
                           fmt::format("{}. Its merge is armed: the host lands {} once its required checks pass, and "
                                       "publishing the session again watches it",
                                       reason, url_text(watch)),
                           ErrorKind::ChecksUnsettled};
}

void record_merge_queued(const LandingInput& in, ChecksWatch& watch, stream::EventStream& stream) {
  Value queued = Value::object();
  queued.set("identity", Value(in.queue_key));
  queued.set("queue_position", Value(in.queue_position));
  queued.set("url", Value(url_text(watch)));
  record(stream, journal::EventKind::MergeQueued, records::Phase::Integrate, std::move(queued));
}

// The host refused the merge it was asked for: the queued merge ends with no commit, so whoever
// reads the journal later is not told the host is landing it.
Error merge_refused(const std::string& queue_key, const ChecksWatch& watch, stream::EventStream& stream,
                    const Error& refusal) {
  Value payload = Value::object();
  payload.set("identity", Value(queue_key));
  payload.set("url", Value(url_text(watch)));
  payload.set("refused", Value(refusal.message()));
  stream::record_operation_event(stream, journal::EventKind::MergeCompleted, records::Phase::Integrate,
                                 std::move(payload), {}, journal::EventOutcome::failed());
  return refusal;
}

// The host refused the merge because the change request's head is no longer the commit this
// publication pushed: someone pushed to the branch after its checks were judged.
Error head_moved(const LandingInput& in, const ChecksWatch& watch, stream::EventStream& stream) {
  return merge_refused(
      in.queue_key, watch, stream,
      Error::SyncConflict(fmt::format(
          "{} was not merged: its head on the host is no longer {}, the commit this publication pushed and checked, "
          "so something was pushed to {} since, and the host refused to merge what was not checked. Nothing landed "
          "and no landing was recorded; the change request stays open — bring what was pushed to {} into the "
          "session's branch (or take it off the host's), and publish the session again",
          url_text(watch), watch.head, in.branch, in.branch)));
}

// Checks that did not settle in time: arm the merge where that is safe, else say why not. A
// merge armed before the queue step journaled it (`queued` false) is journaled as queued first,
// so that whoever reads the journal later knows to ask the host what became of it.
Result<PublicationOutcome> after_unsettled(const LandingInput& in, ChecksWatch& watch, stream::EventStream& stream,
                                           const Error& error, bool queued) {
  if (!watch.timed_out) return error;
  const std::string& reason = error.message();
  const std::string url = url_text(watch);
  if (!watch.skipped.empty()) {
    return Error::ChecksUnsettled(fmt::format(
        "{}. Required check {} concluded skipped, which the host's auto-merge would read as passed, so {} is {} — this "
        "publication lifted nothing and armed no merge for it",
        reason, text::list_at_most_ten(watch.skipped), url,
        watch.armed ? "left with the merge its watch had already armed" : "left as it was"));
  }
  if (watch.armed) return armed_waiting(watch, stream, reason);
  auto& host = *watch.host;
  auto allowed = host.auto_merge_allowed();
  if (!allowed.ok()) {
    return Error::ChecksUnsettled(fmt::format(
        "{}. Whether the repository allows auto-merge could not be read ({}), so {} is left as it was — nothing "
        "lifted it or armed its merge; publish the session again once its checks have passed",
        reason, allowed.error().message(), url));
  }
  if (!*allowed) {
    return Error::ChecksUnsettled(fmt::format(
        "{}. The repository does not allow auto-merge, so {} is left as it was — nothing lifted it or armed its "
        "merge; allow auto-merge on the repository, or publish the session again once its checks have passed",
        reason, url));
  }
  const std::string number = watch.change.number;
  auto draft = host.is_draft(number);
  if (!draft.ok() && draft.error().kind() != ErrorKind::NotImplemented) return draft.error();
  if (draft.ok() && *draft) {
    KORVEL_TRY(stream::record_draft_lifted([&] { return host.mark_ready(number); }, url, number, stream));
  }
  if (!queued) record_merge_queued(in, watch, stream);
  auto armed = host.merge_change(number, records::MergePolicy::ChangeAuto, watch.head);
  if (!armed.ok()) return merge_refused(in.queue_key, watch, stream, armed.error());
  const auto& merge = *armed;
  if (merge.kind == host::MergeOutcome::Kind::HeadMoved) return head_moved(in, watch, stream);
  if (merge.kind == host::MergeOutcome::Kind::Merged) return land_at(in, watch, stream, merge.commit);
  watch.armed = true;
  return armed_waiting(watch, stream, reason);
}

// change-auto: arm the merge and watch until the host reports the merge commit.
Result<std::string> watch_until_merged(const LandingInput& in, ChecksWatch& watch, stream::EventStream& stream) {
  const std::string& queue_key = in.queue_key;
  auto& host = *watch.host;
  const std::string number = watch.change.number;
  const RequiredChecks declared = required_checks_of_watch(watch);
  for (;;) {
    KORVEL_TRY_ASSIGN(auto poll, poll_change_checks(watch, stream));
    const std::vector<CheckRun> runs = poll.runs.value_or(std::vector<CheckRun>{});
    host::standings::github::ChecksReading reading{runs, poll.from_status_checks};
    const RequiredChecks in_force = host::standings::github::required_checks_in_force(declared, &reading);
    const auto standings = required_check_standings(runs, in_force);
    for (const auto& s : standings) {
      if (s.outcome == CheckOutcome::Failed && s.run) return report_failed_check(watch, stream, standings, *s.run);
    }
    const bool green = std::all_of(standings.begin(), standings.end(), [](const CheckStanding& s) {
      return s.outcome == CheckOutcome::Passed || s.outcome == CheckOutcome::Skipped;
    });
    if ((!standings.empty() || in_force.state == RequiredChecks::State::None) && green) {
      record_checks_settled(watch, stream, standings,
                            in_force.state == RequiredChecks::State::Unreadable ? std::optional(in_force.reason)
                                                                                : std::nullopt);
    }
    if (!watch.armed) {
      auto armed = host.merge_change(number, records::MergePolicy::ChangeAuto, watch.head);
      if (!armed.ok()) {
        // The host may have merged it meanwhile ("was already merged"): what it holds now answers.
        auto state = host.change_state(number);
        if (state.ok() && *state) return **state;
        return merge_refused(queue_key, watch, stream, armed.error());
      }
      if (armed->kind == host::MergeOutcome::Kind::HeadMoved) return head_moved(in, watch, stream);
      watch.armed = true;
    }
    KORVEL_TRY_ASSIGN(auto state, host.change_state(number));
    if (state) return *state;
    auto mergeable = host.mergeability(number);
    if (!mergeable.ok()) {
      if (mergeable.error().kind() != ErrorKind::NotImplemented) return mergeable.error();
    } else if (mergeable->kind == host::Mergeability::Kind::Conflicting) {
      const std::string& base = watch.change.base;
      return Error::SyncConflict(fmt::format(
          "{} conflicts with its base {}: the host reports it {}, so the merge it was armed to perform can never "
          "happen. The branch stays on its remote at {} and the change request stays open — merge {} into the "
          "branch, resolve the conflict, and publish the session again",
          url_text(watch), base, mergeable->detail, watch.head, base));
    }
    if (watch.clock.now() - watch.watch_start >= watch.time_limit) {
      return report_unsettled_checks(watch, stream, poll.runs.has_value(), standings, in_force, "merged");
    }
    KORVEL_TRY(wait_before_next_poll(watch, fmt::format("the host to merge {} at {}", url_text(watch), watch.head)));
  }
}

}  // namespace

std::string landing_message(const std::string& branch, const std::string& merge, const trailers::TrailerKeys& keys) {
  return fmt::format("chore: record the landing of {}\n\n{} {}", branch, keys.landed_commit_key, merge);
}

void capture_release_baselines(const std::string& identity, const std::string& landed, stream::EventStream& stream) {
  capture_release_baselines_at_landing(identity, landed, stream);
}

Result<void> fast_forward_checkout(const std::filesystem::path& checkout, const std::string& branch) {
  KORVEL_TRY_ASSIGN(std::string current, git::current_branch(checkout));
  KORVEL_TRY(git::fetch_origin_locked(checkout));
  // A checkout a person keeps on another branch is theirs: it learns of the landing through its
  // remote-tracking refs and is left as it is.
  if (current != branch) return ok();
  KORVEL_TRY(git::fast_forward_checked(checkout, "refs/remotes/origin/" + branch));
  return ok();
}

Result<void> fast_forward_to_pushed(const std::filesystem::path& checkout, const std::string& branch,
                                    const std::string& pushed) {
  KORVEL_TRY_ASSIGN(std::string current, git::current_branch(checkout));
  const std::string tracking = "refs/remotes/origin/" + branch;
  const std::optional<std::string> seen = git::resolve_commit(checkout, tracking);
  // A checkout kept on another branch learns of the landing from origin, as before.
  if (current != branch || !seen || !git::refuse_option_word(pushed, "commit").ok())
    return fast_forward_checkout(checkout, branch);
  // Moved only from what the checkout named: should anything else have moved it meanwhile, origin
  // is asked after all.
  auto moved = git::update_tracking_ref_locked(checkout, "update by push", tracking, pushed, *seen);
  if (!moved.ok() || moved->code != 0) return fast_forward_checkout(checkout, branch);
  KORVEL_TRY(git::fast_forward_checked(checkout, tracking));
  return ok();
}

void hand_back_landing(const std::filesystem::path& checkout, const std::string& base, const std::string& branch,
                       const std::string& landed, const Result<void>& followed) {
  // The landing is on origin whatever became of the checkout: that is the outcome, and what the
  // checkout could not do is a note beside it.
  if (followed.ok()) return;
  warn(fmt::format("{} landed at origin's {} ({}); {} was not brought up to it: {} — bring it up to origin's {} once "
                   "it can be fast-forwarded, nothing is to be published again",
                   branch, base, landed, checkout.string(), followed.error().message(), base));
}

Result<PublicationOutcome> land_change_request(const LandingInput& input, ChecksWatch& watch,
                                               stream::EventStream& stream, const RequiredChecksWait& wait) {
  auto& host = *watch.host;
  const std::string number = watch.change.number;
  if (input.draft || input.policy == records::MergePolicy::ChangeDirect) {
    Result<void> waited = ok();
    auto lift = wait ? wait(watch, stream, input.draft) : watch_required_checks(watch, stream, input.draft);
    if (!lift.ok()) {
      waited = lift.error();
    } else if (*lift) {
      waited = stream::record_draft_lifted([&] { return host.mark_ready(number); }, url_text(watch), number, stream);
    }
    if (!waited.ok()) {
      if (waited.error().kind() == ErrorKind::ChecksUnsettled)
        return after_unsettled(input, watch, stream, waited.error(), false);
      return waited.error();
    }
  }
  record_merge_queued(input, watch, stream);

  if (input.policy == records::MergePolicy::ChangeAuto) {
    auto merged = watch_until_merged(input, watch, stream);
    if (!merged.ok()) {
      if (merged.error().kind() == ErrorKind::ChecksUnsettled)
        return after_unsettled(input, watch, stream, merged.error(), true);
      return merged.error();
    }
    return land_at(input, watch, stream, *merged);
  }
  auto merge = host.merge_change(number, input.policy, watch.head);
  if (!merge.ok()) {
    auto state = host.change_state(number);
    if (state.ok() && *state) return land_at(input, watch, stream, **state);
    if (merge.error().kind() == ErrorKind::ChecksUnsettled)
      return after_unsettled(input, watch, stream, merge.error(), true);
    return merge_refused(input.queue_key, watch, stream, merge.error());
  }
  switch (merge->kind) {
    case host::MergeOutcome::Kind::Merged:
      return land_at(input, watch, stream, merge->commit);
    case host::MergeOutcome::Kind::Armed:
      return PublicationOutcome{ArmedNotMergedYet{watch.change}};
    case host::MergeOutcome::Kind::HeadMoved:
      return head_moved(input, watch, stream);
    case host::MergeOutcome::Kind::NotRequested:
      break;
  }
  return PublicationOutcome{LeftOpen{watch.change}};
}

}  // namespace korvel::publish
