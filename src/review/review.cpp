/*
 * Reads the comments of a change request and posts replies to them, leaving an event in a stream
 * for each. A reference, either a URL or a session, is first resolved to a `ReviewTarget` that
 * carries the open host, the number and the canonical URL; the host calls then work from it. A
 * reply is checked locally, then against the host's state and the boundary rules, and is searched
 * for and posted under a lock, so that repeating a call with the same key finds the first reply.
 * Recording comes last and is best effort: a stream that cannot be opened gives a warning, not an
 * error.
 */
#include "review/review.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "boundary/boundary_check.hpp"
#include "change_url/change_url.hpp"
#include "host/github_host.hpp"
#include "host/own_state.hpp"
#include "registry/visibility.hpp"
#include "host/review/github/reply.hpp"
#include "ids/ids.hpp"
#include "locks/locks.hpp"
#include "stream/stream.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::review {

using records::Value;

namespace {

// `utf8::next` moves `i` past the code point it decodes, which is why the loop has no step of its
// own. An empty text yields true, so `reply` refuses it along with blank ones.
bool only_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!text::is_white_space(utf8::next(s, i))) return false;
  }
  return true;
}

// The body without its trailing white space; leading white space is kept.
std::string trim_end(std::string_view s) {
  // `keep` is the byte offset just past the last code point that is not white space. For "ab \n"
  // it stops at 2 and the result is "ab"; for a blank text it stays 0.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = utf8::next(s, i);
    if (!text::is_white_space(c)) keep = i;
  }
  return std::string(s.substr(0, keep));
}

// Plain ASCII ranges keep the result independent of the locale: "needs-work" passes, "needs work"
// and accented letters do not.
bool label_token(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

// Logins are compared as GitHub compares them: ASCII letters without regard to case.
bool same_login(std::string_view a, std::string_view b) {
  // Lowering ASCII letters never changes the length, so different sizes settle it at once.
  // "Dev-Bot" and "dev-bot" are equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Null when the comment is of another kind than thread feedback. The pointer refers into `c` and
// is valid as long as that comment is.
const host::review::github::ThreadFeedback* thread_of(const host::review::github::ChangeComment& c) {
  return std::get_if<host::review::github::ThreadFeedback>(&c.kind);
}

Value cost_value(const host::ReadCost& cost) {
  Value o = Value::object();
  o.set("graphql_points", Value(static_cast<unsigned>(cost.graphql_points)));
  o.set("rest_requests", Value(static_cast<unsigned>(cost.rest_requests)));
  return o;
}

// The length is passed with the pointer because a string view need not end in a zero byte.
void warn_unrecorded(std::string_view change_url, const Error& e) {
  std::fprintf(stderr, "korvel: warning: what was done on %.*s is not recorded: %s\n", static_cast<int>(change_url.size()),
               change_url.data(), e.fmt().c_str());
}

// `session` stays empty on this path, which later sends the events to the change request's own
// stream.
Result<ReviewTarget> resolve_url(const ReviewContext& context, const std::string& text) {
  KORVEL_TRY_ASSIGN(ChangeUrl parsed, change_url::parse(text));
  ReviewTarget target;
  target.identity = parsed.repository_key;
  target.change_url = parsed.canonical();
  target.number = parsed.number;
  const registry::IdentityKey key{parsed.repository_key, parsed.host, parsed.owner, parsed.name};
  std::optional<std::string> slug = key.slug();
  // A host without a slug is refused here, before an attempt to open it.
  if (!slug) return Error::NotImplemented(fmt::format("change requests on {}", parsed.host));
  KORVEL_TRY_ASSIGN(target.host, context.hosts.open_host(*slug));
  return target;
}

}  // namespace

// The test is for "://" alone and proves nothing about validity: a URL typed without its scheme
// counts as a session, and a malformed one is refused later by the parser.
ChangeReference change_reference(std::string text) {
  ChangeReference r;
  r.kind = text.find("://") != std::string::npos ? ChangeReference::Kind::Url : ChangeReference::Kind::Session;
  r.text = std::move(text);
  return r;
}

// Works on code points, not bytes: "À" is the bytes c3 80, and a bytewise test would take the 80
// for a control character. The refused ranges are the control characters below 0x20 and from 0x7f
// to 0x9f.
bool is_marker_token(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = utf8::next(text, i);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == U'<' || c == U'>' || text::is_white_space(c)) return false;
  }
  return true;
}

Result<ReviewTarget> resolve_change(const ReviewContext& context, const ChangeReference& reference) {
  if (reference.kind == ChangeReference::Kind::Url) return resolve_url(context, reference.text);
  // The session lookup is an optional callback of the context; a command that does not supply it
  // can take URLs only.
  if (!context.session_change)
    return Error::InvalidInput(fmt::format("{} is not a change request's URL, and this command reads no session here",
                                           text::quoted(reference.text)));
  KORVEL_TRY_ASSIGN(SessionChange found, context.session_change(reference.text));
  ReviewTarget target;
  target.identity = std::move(found.identity);
  target.session = reference.text;
  target.number = found.change.number;
  auto parsed = change_url::parse(found.change.url.href());
  // A URL the parser does not accept is kept as the session gave it, so a target always has one
  // for events and for the lock name.
  target.change_url = parsed.ok() ? parsed->canonical() : found.change.url.href();
  target.host = std::move(found.host);
  return target;
}

// Records how much was read, not what: the comments appear as a count and the marker as its
// SHA-256 digest.
Value comments_read_payload(const host::ChangeComments& answer) {
  Value o = Value::object();
  o.set("change_url", Value(answer.change_url));
  o.set("count", Value(static_cast<unsigned long long>(answer.comments.size())));
  o.set("unchanged", Value(answer.unchanged));
  o.set("marker_digest", Value(ids::sha256_hex(answer.marker)));
  o.set("cost", cost_value(answer.cost));
  return o;
}

void record_on_change_stream(std::string_view change_url, const std::optional<std::string>& identity,
                             journal::EventKind kind, Value payload) {
  // The stream name is derived from the URL, so events for the same URL text gather in one stream
  // without a session.
  auto s = stream::open("change-" + ids::short_id(change_url));
  if (!s.ok()) {
    warn_unrecorded(change_url, s.error());
    return;
  }
  stream::with_label(*s, "change_url", change_url);
  if (identity) stream::with_label(*s, "identity", *identity);
  stream::record_operation_event(*s, kind, records::Phase::Review, std::move(payload), {}, journal::EventOutcome::none());
}

// The event goes to one stream only: the session's when the target has one, otherwise the change
// request's.
void record_review_event(const ReviewTarget& target, journal::EventKind kind, Value payload) {
  if (!target.session) {
    record_on_change_stream(target.change_url, std::nullopt, kind, std::move(payload));
    return;
  }
  auto s = stream::open(*target.session);
  if (!s.ok()) {
    warn_unrecorded(target.change_url, s.error());
    return;
  }
  stream::with_label(*s, "identity", target.identity);
  stream::record_operation_event(*s, kind, records::Phase::Review, std::move(payload), {}, journal::EventOutcome::none());
}

// The event is written after the host has answered, so a failed read leaves none, and trouble with
// recording does not take the answer from the caller.
Result<host::ChangeComments> read_comments(const ReviewContext& context, const ChangeReference& reference,
                                           const std::optional<std::string>& since) {
  KORVEL_TRY_ASSIGN(ReviewTarget target, resolve_change(context, reference));
  KORVEL_TRY_ASSIGN(host::ChangeComments answer, target.host->review_threads(target.number, since));
  record_review_event(target, journal::EventKind::ReviewCommentsRead, comments_read_payload(answer));
  return answer;
}

Result<ReviewReply> reply(const ReviewContext& context, const ReplyRequest& request) {
  // The checks down to the label need no host and run first, so a malformed request costs no
  // network call.
  if (only_white_space(request.body))
    return Error::InvalidInput("a reply needs a body, and this one is empty: say what the reply answers with");
  if (request.key.empty())
    return Error::InvalidInput(
        "a reply needs an idempotency key, and this one is empty: pass the same key every time this reply is asked "
        "for, so a repeated call finds the first");
  if (!is_marker_token(request.key))
    return Error::InvalidInput(fmt::format(
        "the key {} cannot be written into a reply marker: use one with no whitespace and no angle bracket",
        text::quoted(request.key)));
  // The comment id goes into the marker line just as the key does, so it has to meet the same
  // rule.
  if (!is_marker_token(request.comment))
    return Error::InvalidInput(fmt::format("{} is not a comment id: pass the id `korvel change comments` reports",
                                           text::quoted(request.comment)));
  if (request.label && !label_token(*request.label))
    return Error::InvalidInput(fmt::format("the label {} is not a single token of letters, digits and hyphens",
                                           text::quoted(*request.label)));

  KORVEL_TRY_ASSIGN(ReviewTarget target, resolve_change(context, request.change));
  // A session's change request was found open; one named by its URL is asked, since nothing is
  // written to a change request the host has merged or closed.
  if (request.change.kind == ChangeReference::Kind::Url) {
    auto state = host::change_request_state(*target.host, target.number);
    // A host that cannot tell the state does not block the reply; another error does, since the
    // state is then unknown.
    if (!state.ok() && state.error().kind() != ErrorKind::NotImplemented) return state.error();
    if (state.ok() && state->kind != host::ChangeRequestState::Kind::Open)
      return Error::InvalidInput(fmt::format(
          "{} is {} on the host, so no reply was posted: only an open change request is written to",
          target.change_url, host::describe(state->kind)));
  }
  // The marker names the comment that was asked about, even if the reply is later posted to the
  // first comment of its thread.
  const std::string marker = host::review::github::reply_marker_line(request.comment, request.key, request.label);
  const std::string text = host::review::github::reply_text(trim_end(request.body), marker);

  const registry::HostOpener opener = host::visibility_opener(context.hosts);
  // The check covers the finished text, marker included, which is the same string that is posted
  // below.
  const boundary::Fields fields = {{boundary::Surface::Body, text}};
  KORVEL_TRY(boundary::check_fields(opener, target.identity, fields, request.scope));

  // Taken before the search and held through the post, so that two calls with the same key cannot
  // both find nothing and both post. The name includes the key, so replies with other keys do not
  // wait on this one.
  KORVEL_TRY_ASSIGN(locks::LockGuard guard,
                    locks::acquire(fmt::format("review-reply:{}:{}", target.change_url, request.key)));

  ReviewReply answer;
  // This branch skips the search for an earlier reply and for the comment, and posts to the id as
  // given.
  if (request.verified_absent) {
    KORVEL_TRY_ASSIGN(host::PostedReply posted, target.host->post_review_reply(target.number, request.comment, text));
    answer = ReviewReply{posted.id, posted.url, posted.threaded, false};
  } else {
    // Reads without a `since` marker, because the earlier reply may be older than the caller's
    // last read.
    KORVEL_TRY_ASSIGN(host::ChangeComments read, target.host->review_threads(target.number, std::nullopt));
    // A marker anybody can type; only a reply the authenticated user wrote is the earlier answer.
    std::optional<std::string> login;
    const host::review::github::ChangeComment* earlier = nullptr;
    for (const auto& c : read.comments) {
      // The key alone decides the match, not the comment named beside it, so different replies on
      // one change request need different keys.
      if (!c.reply_marker || c.reply_marker->key != request.key) continue;
      // The login is asked for at the first matching marker and then kept, so a change request
      // without one costs no extra call.
      if (!login) {
        KORVEL_TRY_ASSIGN(std::string me, target.host->authenticated_user());
        login = std::move(me);
      }
      if (same_login(c.author, *login)) {
        earlier = &c;
        break;
      }
    }
    if (earlier) {
      answer = ReviewReply{earlier->id, earlier->url, thread_of(*earlier) != nullptr, true};
    } else {
      // The pointer refers into `read.comments`, so `read` must not change while it is in use.
      const host::review::github::ChangeComment* asked = nullptr;
      for (const auto& c : read.comments)
        if (c.id == request.comment) {
          asked = &c;
          break;
        }
      if (!asked)
        return Error::InvalidInput(fmt::format(
            "{} carries no comment {}, so there is nothing to reply to; `korvel change comments` lists the comments "
            "it carries",
            target.change_url, text::quoted(request.comment)));
      // A reply inside a thread is directed to the thread's first comment, the one with no
      // `in_reply_to`. If 12 answers 11 and the request names 12, the reply goes to 11. A comment
      // outside a thread, or a thread whose first comment was not read, keeps the requested id.
      std::string to = asked->id;
      if (const auto* thread = thread_of(*asked)) {
        for (const auto& c : read.comments) {
          const auto* t = thread_of(c);
          if (t && t->thread == thread->thread && !c.in_reply_to) {
            to = c.id;
            break;
          }
        }
      }
      KORVEL_TRY_ASSIGN(host::PostedReply posted, target.host->post_review_reply(target.number, to, text));
      answer = ReviewReply{posted.id, posted.url, posted.threaded, false};
    }
  }

  // The event is written for a reply that was found as well as for a new one, and `existing` tells
  // them apart. `comment` holds the requested id, not the one posted to.
  Value payload = Value::object();
  payload.set("change_url", Value(target.change_url));
  payload.set("comment", Value(request.comment));
  payload.set("reply", Value(answer.id));
  payload.set("url", Value(answer.url));
  payload.set("threaded", Value(answer.threaded));
  payload.set("key", Value(request.key));
  payload.set("existing", Value(answer.existing));
  record_review_event(target, journal::EventKind::ReviewReplyPosted, std::move(payload));
  // Released after the event, so posting and recording for one key stay together.
  guard.release();
  return answer;
}

}  // namespace korvel::review
