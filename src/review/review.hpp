#pragma once
// Review feedback on a change request: reading its comments (every one, or what changed since a
// read marker) and answering one comment idempotently by a key. A change is addressed by its
// URL, or by a session token whose branch has the change request open; the handlers resolve the
// session road and hand it in, so this module stays below them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "boundary/derive/terms.hpp"
#include "error/error.hpp"
#include "host/remote_host.hpp"
#include "journal/kinds.hpp"
#include "records/json.hpp"

namespace korvel::review {

// A text holding "://" is a change request's URL; any other text is a session token.
struct ChangeReference {
  enum class Kind { Url, Session };
  Kind kind = Kind::Url;
  std::string text;
};
ChangeReference change_reference(std::string text);

// The change request a session's branch has open, as the session's change context found it.
struct SessionChange {
  std::string identity;
  std::unique_ptr<host::RemoteHost> host;
  host::ChangeRequest change;
};
using SessionChangeResolver = std::function<Result<SessionChange>(const std::string& token)>;

struct ReviewContext {
  const host::HostFactory& hosts;
  // Answers for a session token; without one a session reference is refused.
  SessionChangeResolver session_change;
};

struct ReviewTarget {
  std::string identity;
  std::string change_url;  // "https://{host}/{owner}/{name}/pull/{number}"
  std::optional<std::string> session;
  std::string number;
  std::unique_ptr<host::RemoteHost> host;
};

Result<ReviewTarget> resolve_change(const ReviewContext& context, const ChangeReference& reference);

// The review threads, reviews and conversation of the change request, as the host reports them,
// and a review-comments-read event.
Result<host::ChangeComments> read_comments(const ReviewContext& context, const ChangeReference& reference,
                                           const std::optional<std::string>& since);

struct ReplyRequest {
  ChangeReference change;
  std::string comment;
  std::string body;
  std::string key;
  std::optional<std::string> label;
  bool verified_absent = false;
  boundary::TermScope scope = boundary::TermScope::all_private();
};

struct ReviewReply {
  std::string id;
  std::string url;
  bool threaded = false;
  bool existing = false;  // an earlier reply of ours carried the key; nothing was posted
  friend bool operator==(const ReviewReply&, const ReviewReply&) = default;
};

// Posts the reply once per key: an earlier reply carrying the key counts only when the
// authenticated user wrote it, so nobody else's comment can suppress the reply.
Result<ReviewReply> reply(const ReviewContext& context, const ReplyRequest& request);

// A marker token: at least one character, none of them white space, a control character, "<" or ">".
bool is_marker_token(std::string_view text);

// The payload of review-comments-read: change_url, count, unchanged, marker_digest, cost.
records::Value comments_read_payload(const host::ChangeComments& answer);
// Records on the session's stream for a session target, else on the change request's own stream;
// a stream that cannot be opened is a warning.
void record_review_event(const ReviewTarget& target, journal::EventKind kind, records::Value payload);
// The change request's stream "change-{short id of the URL}", labelled change_url (and identity).
void record_on_change_stream(std::string_view change_url, const std::optional<std::string>& identity,
                             journal::EventKind kind, records::Value payload);

}  // namespace korvel::review
