#pragma once
// Read markers and what changed since: a review read ends by reporting only the feedback that
// is new or changed since the caller's marker, and hands back a marker of everything it saw.
// The marker lives with the caller; nothing is stored on the host or at home.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "host/host_values.hpp"
#include "host/review/github/reply.hpp"
#include "host/review/github/review_records.hpp"

namespace korvel::host::review::github {

using host::ReadCost;

// The content of a read marker.
struct Seen {
  std::string u;                          // the pull request's URL
  std::map<std::string, std::string> c;   // comment id -> comment fingerprint
  std::map<std::string, std::string> t;   // thread id -> "{resolved}{outdated}" as two digits
  friend bool operator==(const Seen&, const Seen&) = default;
};

struct ThreadFeedback {
  std::string thread;
  std::string path;
  std::optional<std::uint32_t> line;
  bool outdated = false;
  bool resolved = false;
  friend bool operator==(const ThreadFeedback&, const ThreadFeedback&) = default;
};
struct ConversationFeedback {
  friend bool operator==(const ConversationFeedback&, const ConversationFeedback&) = default;
};
struct ReviewFeedback {
  std::string state;
  friend bool operator==(const ReviewFeedback&, const ReviewFeedback&) = default;
};
// Where a piece of feedback stands; written "review-thread", "conversation" and "review".
using CommentKind = std::variant<ThreadFeedback, ConversationFeedback, ReviewFeedback>;
std::string_view comment_kind_word(const CommentKind& kind);

struct ChangeComment {
  std::string id;
  CommentKind kind;
  std::string author;
  std::string body;
  std::string url;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> in_reply_to;
  bool ours = false;  // the body carries a reply marker
  std::optional<ReplyMarker> reply_marker;
  friend bool operator==(const ChangeComment&, const ChangeComment&) = default;
};

struct ChangeComments {
  std::string change_url;
  std::vector<ChangeComment> comments;
  std::string marker;
  ReadCost cost;
  bool unchanged = false;  // a marker was given and nothing is reported
  friend bool operator==(const ChangeComments&, const ChangeComments&) = default;
};

// The first 10 hex digits of SHA-256 over "{updated_at}|{last_edited_at or empty}".
std::string comment_fingerprint(const ReviewComment& comment);
// "gh1." and the unpadded base64url of the compact JSON {"u":…,"c":{…},"t":{…}}.
std::string marker_token(const Seen& seen);
// A marker given back for the pull request at `url`.
Result<Seen> read_marker(std::string_view marker, std::string_view url);

// Records one comment into the new marker and, unless the old marker shows it unchanged,
// appends it to the answer.
void record_comment(ChangeComments& answer, Seen& seen, const std::optional<Seen>& old, const ReviewComment& comment,
                    const CommentKind& kind, bool thread_state_changed);

// The answer of a review read: what changed since the marker, and the marker of this read.
// `description` reads "pull request {number} of {slug}".
Result<ChangeComments> summarize(const RawReview& raw, const std::optional<std::string>& marker,
                                 std::string_view description);

}  // namespace korvel::host::review::github
