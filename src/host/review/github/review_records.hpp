#pragma once
// Review comments, threads and reviews as GitHub's GraphQL answers report them. The readers
// trust nothing: every member they need is tested for presence and kind, every moment must
// be an RFC 3339 date-time, and a failure names what GitHub left out or got wrong.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "records/json.hpp"

namespace korvel::host::review::github {

using records::Value;

struct ReviewComment {
  std::string id;
  std::string author;  // "ghost" when GitHub names none
  std::string body;
  std::string url;
  std::string created_at;  // moments are kept exactly as GitHub wrote them
  std::string updated_at;
  std::optional<std::string> last_edited_at;
  std::optional<std::string> reply_to;  // the node id of the comment this one answers
  friend bool operator==(const ReviewComment&, const ReviewComment&) = default;
};

struct ReviewThread {
  std::string id;
  std::string path;
  std::optional<std::uint32_t> line;
  bool resolved = false;
  bool outdated = false;
  std::vector<ReviewComment> comments;
  friend bool operator==(const ReviewThread&, const ReviewThread&) = default;
};

struct HostReview {
  ReviewComment comment;
  std::string state;  // ASCII letters lower-cased
  friend bool operator==(const HostReview&, const HostReview&) = default;
};

// What a review read collects for one pull request before it is filtered.
struct RawReview {
  std::optional<std::string> url;
  std::vector<ReviewThread> threads;
  std::vector<ReviewComment> conversation;
  std::vector<HostReview> reviews;
  std::uint32_t graphql_points = 0;
};

Result<ReviewComment> read_comment(const Value& node);
// The thread node and its comments connection.
Result<ReviewThread> read_thread(const Value& node, const Value& comments);
// The text itself when it is an RFC 3339 date-time.
Result<std::string> check_moment(std::string_view member, std::string_view text);
// A text member, or "GitHub reported a review thread without its {member}".
Result<std::string> thread_text(const Value& node, std::string_view member);
// The connection's "nodes" array, or "GitHub answered a page of the review read without its nodes".
Result<const records::Array*> connection_nodes(const Value& connection);
// The pull request's "reviews", or "GitHub answered the review read without its reviews".
Result<const Value*> reviews_of(const Value& pull_request);
// A review node: its state (thread wording when missing), lower-cased, then the comment.
Result<HostReview> read_review(const Value& node);

// RFC 3339 date-time acceptance: full date, "T", time with optional fraction, "Z" or an offset.
bool is_rfc3339_moment(std::string_view text);

}  // namespace korvel::host::review::github
