#pragma once
// Replies to review feedback: the marker line every reply ends with, its recognition in the
// comments a review read returns, GitHub's comment ids, and the post itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "host/review/github/gh_api.hpp"

namespace korvel::host::review::github {

inline constexpr std::string_view kReplyMarkerOpening = "<!-- korvel:reply ";

struct ReplyMarker {
  std::string in_reply_to;
  std::string key;
  std::optional<std::string> label;
  friend bool operator==(const ReplyMarker&, const ReplyMarker&) = default;
};

// A key a marker can carry: non-empty, no white space, no angle bracket.
bool is_reply_key(std::string_view key);
// A label a marker can carry: one token of ASCII letters, digits and "-".
bool is_reply_label(std::string_view label);
// "<!-- korvel:reply in-reply-to={id} key={key}[ label={label}] -->".
std::string reply_marker_line(std::string_view in_reply_to, std::string_view key, const std::optional<std::string>& label);
// What is posted: the body, a blank line, the marker line (so the marker is the last line).
std::string reply_text(std::string_view body, std::string_view marker_line);
// The marker the body's last non-blank line carries, if it is one; a malformed marker is none.
std::optional<ReplyMarker> find_reply_marker(std::string_view body);

enum class CommentIdKind : std::uint8_t { ReviewComment, ConversationComment, Review };
struct CommentId {
  CommentIdKind kind = CommentIdKind::ReviewComment;
  std::uint64_t database_id = 0;
  friend bool operator==(const CommentId&, const CommentId&) = default;
};
// The kind and database id a GitHub comment id names, current ("PRRC_…", "IC_…", "PRR_…") or
// legacy (base64 of "…:IssueComment42"), or none.
std::optional<CommentId> node_database_id(std::string_view id);

struct PostedReply {
  std::string id;
  std::string url;
  bool threaded = false;
  bool already = false;  // set by a caller that found an earlier reply; a post answers false
  friend bool operator==(const PostedReply&, const PostedReply&) = default;
};

// The "html_url" of a posted reply's answer, or "GitHub accepted the reply to {id} without
// saying its html_url".
Result<std::string> html_url_of(const Value& answer, std::string_view id);

// Posts the text (body and marker line) as the reply to one comment of a pull request: into
// a review comment's thread, else as a conversation comment linking the comment answered.
Result<PostedReply> post_review_reply(const GhJson& gh, std::string_view slug, std::string_view number_text,
                                      std::string_view comment_id, std::string_view text);

}  // namespace korvel::host::review::github
