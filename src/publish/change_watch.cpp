/*
 * Takes a change request that is already open from its first journal record to an outcome.
 * watch_change_request records it, settles the draft question, then either waits for the required
 * checks (change-open) or claims the merge queue and hands over to land_change_request. The draft
 * state is read before the check watch is built and kept in awaiting_checks, which later steers
 * the checks wait and the landing. follow_change_with_watch wraps this as the callback for
 * open_or_find_change. An error returns at once, so events recorded before it stay in the journal.
 */
#include "publish/change_watch.hpp"

#include <cmath>

#include <fmt/format.h>

#include "git/refs.hpp"
#include "publish/publication_output.hpp"
#include "publish/required_checks_wait.hpp"

namespace korvel::publish {

namespace {

using records::Value;

// These events state facts about the publication, so they carry no artifacts and no pass or fail
// outcome.
void record(stream::EventStream& stream, journal::EventKind kind, records::Phase phase, Value payload) {
  stream::record_operation_event(stream, kind, phase, std::move(payload), {}, journal::EventOutcome::none());
}

Value change_payload(const host::ChangeRequest& change) {
  Value payload = Value::object();
  payload.set("url", Value(change.url.href()));
  payload.set("id", Value(change.number));
  payload.set("base", Value(change.base));
  return payload;
}

// A host that cannot tell whether a change request is a draft is taken to hold none.
Result<bool> is_draft_or_not_known(host::RemoteHost& host, const std::string& id) {
  // Only NotImplemented turns into false. Every other error goes back to the caller, so a failed
  // request is not mistaken for a change request that is ready.
  auto draft = host.is_draft(id);
  if (!draft.ok() && draft.error().kind() == ErrorKind::NotImplemented) return false;
  return draft;
}

// The host call is passed as a callable, not made here, which leaves record_draft_lifted to run it
// and see its result.
Result<void> lift(host::RemoteHost& host, const host::ChangeRequest& change, stream::EventStream& stream) {
  return stream::record_draft_lifted([&] { return host.mark_ready(change.number); }, change.url.href(), change.number,
                                     stream);
}

// The draft reason's own keys first, then the change request's.
Value drafted_payload(const host::DraftReason& reason, const host::ChangeRequest& change) {
  Value payload = host::write_draft_reason(reason);
  payload.set("url", Value(change.url.href()));
  payload.set("id", Value(change.number));
  payload.set("base", Value(change.base));
  return payload;
}

}  // namespace

std::string change_outcome_text(const ChangeOpened& opened) {
  switch (opened.standing) {
    case ChangeOpened::Standing::Open: return "change request open at " + opened.url;
    case ChangeOpened::Standing::Draft:
      return fmt::format("change request open as a draft at {}, which cannot land while it is one", opened.url);
    case ChangeOpened::Standing::KeptForReview:
      return fmt::format("change request's checks are green at {}, and it is kept as a draft for its user's review",
                         opened.url);
  }
  // Reached only if standing holds none of the three enumerators; the text then falls back to the
  // plain open form.
  return "change request open at " + opened.url;
}

Result<merge_queue::QueueTicket> claim_merge_queue(const std::filesystem::path& checkout,
                                                   const std::function<bool()>& cancelled,
                                                   stream::EventStream& stream) {
  // Linked worktrees of one repository share its common git directory, so publications from
  // different worktrees line up in the same queue: /src/app/.git gives the key
  // "git:/src/app/.git".
  KORVEL_TRY_ASSIGN(std::filesystem::path common, git::git_common_dir(checkout));
  const std::string queue = "git:" + common.string();
  KORVEL_TRY_ASSIGN(merge_queue::QueueTicket ticket, merge_queue::with_ticket(queue, cancelled));
  const double elapsed = std::chrono::duration<double>(ticket.waited()).count();
  Value wait = Value::object();
  wait.set("identity", Value(queue));
  // A wait that is not a finite number is recorded as null.
  wait.set("elapsed", std::isfinite(elapsed) ? Value(elapsed) : Value(nullptr));
  wait.set("queue_position", Value(static_cast<unsigned long long>(ticket.position())));
  // Both lock events are written after the ticket is held, so lock-wait tells of a finished wait
  // and its length. A cancelled or failed claim records neither.
  record(stream, journal::EventKind::LockWait, records::Phase::Development, std::move(wait));
  Value acquired = Value::object();
  acquired.set("identity", Value(queue));
  record(stream, journal::EventKind::LockAcquired, records::Phase::Development, std::move(acquired));
  return ticket;
}

Result<PublicationOutcome> watch_change_request(const ChangeWatchRequest& request, stream::EventStream& stream,
                                                host::RemoteHost& host, const std::string& author,
                                                const host::ChangeRequest& change, bool found_open,
                                                const std::string& pushed) {
  const std::string url = change.url.href();
  Value opened = Value::object();
  opened.set("url", Value(url));
  opened.set("host", Value("github"));
  opened.set("id", Value(change.number));
  opened.set("base", Value(change.base));
  opened.set("author", Value(author));
  // Recorded for a change request that was found open as well as for a new one; the payload does
  // not tell them apart.
  record(stream, journal::EventKind::ChangeOpened, records::Phase::Review, std::move(opened));

  // With a draft reason the change request must already be a draft. The host is asked directly
  // here, so one that cannot tell gives an error instead of a guessed no, and a ready change
  // request is refused, not turned into a draft. This road ends without watching checks or
  // claiming the queue.
  if (request.draft_reason) {
    KORVEL_TRY_ASSIGN(bool draft, host.is_draft(change.number));
    if (!draft) {
      return draft_over_open_change_error(request.landing.branch, change.url.href(), *request.draft_reason);
    }
    record(stream, journal::EventKind::ChangeDrafted, records::Phase::Review,
           drafted_payload(*request.draft_reason, change));
    return PublicationOutcome{ChangeOpened{url, ChangeOpened::Standing::Draft}};
  }

  bool awaiting_checks = false;
  if (request.drafts_disabled) {
    // A change request this run opened is ready already; one found open may be an old draft.
    if (found_open) {
      KORVEL_TRY_ASSIGN(bool draft, is_draft_or_not_known(host, change.number));
      if (draft) KORVEL_TRY(lift(host, change, stream));
    }
  } else {
    // Asked of the host even for a change request this run opened, so the later steps follow its
    // real state and not the one requested.
    KORVEL_TRY_ASSIGN(awaiting_checks, is_draft_or_not_known(host, change.number));
    if (awaiting_checks) {
      Value drafted = change_payload(change);
      drafted.set("kind", Value("awaiting-checks"));
      record(stream, journal::EventKind::ChangeDrafted, records::Phase::Review, std::move(drafted));
    }
  }

  KORVEL_TRY_ASSIGN(CheckWatch watch, check_watch(request.watch, host, change, pushed, request.clock));

  if (request.mode == records::MergePolicy::ChangeOpen) {
    // True means the checks went green while the change request is still a draft. Only then is
    // there a draft left to keep or lift; otherwise the plain open outcome is returned.
    KORVEL_TRY_ASSIGN(bool green_as_draft, watch_required_checks(watch, stream, awaiting_checks));
    if (!green_as_draft) return PublicationOutcome{ChangeOpened{url}};
    // Required approvals keep the green draft for its user to review. Without them it is lifted
    // below, and a failed lift fails the publication.
    if (request.approvals == records::Approvals::Required) {
      record(stream, journal::EventKind::DraftKeptForReview, records::Phase::Review, change_payload(change));
      return PublicationOutcome{ChangeOpened{url, ChangeOpened::Standing::KeptForReview}};
    }
    KORVEL_TRY(lift(host, change, stream));
    return PublicationOutcome{ChangeOpened{url}};
  }

  // The ticket is held until merge arming is done with it.
  KORVEL_TRY_ASSIGN(merge_queue::QueueTicket ticket, claim_merge_queue(request.checkout, request.watch.cancelled, stream));
  // The request is const, so the queue and draft fields are filled in on a copy.
  LandingInput landing = request.landing;
  landing.policy = request.mode;
  landing.draft = awaiting_checks;
  landing.queue_key = ticket.queue();
  landing.queue_position = static_cast<std::int64_t>(ticket.position());
  return land_change_request(landing, watch, stream);
}

FollowChange follow_change_with_watch(const ChangeWatchRequest& request, stream::EventStream& stream) {
  // The author is asked for on each call and before anything is recorded, so a failed login lookup
  // leaves no change-opened event behind.
  return [&request, &stream](host::RemoteHost& host, const host::ChangeRequest& change, bool found_open,
                             const std::string& pushed) -> Result<PublicationOutcome> {
    KORVEL_TRY_ASSIGN(std::string author, host.authenticated_user());
    return watch_change_request(request, stream, host, author, change, found_open, pushed);
  };
}

}  // namespace korvel::publish
