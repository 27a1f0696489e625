#include "host/review/github/review_records.hpp"

#include <fmt/format.h>

#include "host/answer_text.hpp"
#include "host/review/github/gh_api.hpp"
#include "text/quote.hpp"

namespace korvel::host::review::github {
namespace {

Error invalid(std::string text) { return Error::InvalidInput(std::move(text)); }

Error comment_without(std::string_view member) {
  return invalid(fmt::format("GitHub reported a comment without its {}", member));
}

const std::string* member_text(const Value& node, std::string_view key) {
  const Value* v = node.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

bool digits(std::string_view s, std::size_t from, std::size_t count) {
  if (from + count > s.size()) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int number(std::string_view s, std::size_t from, std::size_t count) {
  int n = 0;
  for (std::size_t i = from; i < from + count; ++i) n = n * 10 + (s[i] - '0');
  return n;
}

}  // namespace

bool is_rfc3339_moment(std::string_view s) {
  // YYYY-MM-DD
  if (!digits(s, 0, 4) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2)) return false;
  const int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  // "T" HH:MM:SS
  if (s.size() < 19 || (s[10] != 'T' && s[10] != 't')) return false;
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) return false;
  if (number(s, 11, 2) > 23 || number(s, 14, 2) > 59 || number(s, 17, 2) > 60) return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i >= s.size()) return false;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  if (i + 6 != s.size() || !digits(s, i + 1, 2) || s[i + 3] != ':' || !digits(s, i + 4, 2)) return false;
  return number(s, i + 1, 2) <= 23 && number(s, i + 4, 2) <= 59;
}

Result<std::string> check_moment(std::string_view member, std::string_view text) {
  if (!is_rfc3339_moment(text)) {
    return invalid(fmt::format("GitHub reported a comment's {} as {}, which is not an RFC 3339 moment", member,
                               host::quoted_answer(text)));
  }
  return std::string(text);
}

Result<ReviewComment> read_comment(const Value& node) {
  ReviewComment c;
  const std::string* id = node.is_object() ? member_text(node, "id") : nullptr;
  if (!id) return comment_without("id");
  c.id = *id;
  const Value* author = node.find("author");
  const std::string* login = author && author->is_object() ? member_text(*author, "login") : nullptr;
  c.author = login ? *login : "ghost";
  for (auto [key, field] : {std::pair{"body", &c.body}, std::pair{"url", &c.url}}) {
    const std::string* t = member_text(node, key);
    if (!t) return comment_without(key);
    *field = *t;
  }
  for (auto [key, field] : {std::pair{"createdAt", &c.created_at}, std::pair{"updatedAt", &c.updated_at}}) {
    const std::string* t = member_text(node, key);
    if (!t) return comment_without(key);
    KORVEL_TRY_ASSIGN(*field, check_moment(key, *t));
  }
  const Value* edited = node.find("lastEditedAt");
  if (edited && edited->is_string()) {
    KORVEL_TRY_ASSIGN(c.last_edited_at, check_moment("lastEditedAt", edited->as_string()));
  } else if (edited && !edited->is_null()) {
    return invalid(fmt::format("GitHub reported a comment's lastEditedAt as {}, not a moment", host::compact_answer(*edited)));
  }
  const Value* reply = node.find("replyTo");
  if (reply && reply->is_object()) {
    if (const std::string* rid = member_text(*reply, "id")) c.reply_to = *rid;
  }
  return c;
}

Result<std::string> thread_text(const Value& node, std::string_view member) {
  const std::string* t = node.is_object() ? member_text(node, member) : nullptr;
  if (!t) return invalid(fmt::format("GitHub reported a review thread without its {}", member));
  return *t;
}

Result<const records::Array*> connection_nodes(const Value& connection) {
  const Value* nodes = connection.is_object() ? connection.find("nodes") : nullptr;
  if (!nodes || !nodes->is_array()) return invalid("GitHub answered a page of the review read without its nodes");
  return &nodes->as_array();
}

Result<const Value*> reviews_of(const Value& pull_request) {
  const Value* reviews = pull_request.is_object() ? pull_request.find("reviews") : nullptr;
  if (!reviews) return invalid("GitHub answered the review read without its reviews");
  return reviews;
}

Result<ReviewThread> read_thread(const Value& node, const Value& comments) {
  ReviewThread t;
  KORVEL_TRY_ASSIGN(t.id, thread_text(node, "id"));
  KORVEL_TRY_ASSIGN(t.path, thread_text(node, "path"));
  const Value* line = node.find("line");
  if (line && !line->is_null()) {
    if (!line->is_uint() || line->as_uint() > 4294967295u) {
      return invalid(fmt::format("GitHub reported a review thread on line {}, which is not a line number", host::compact_answer(*line)));
    }
    t.line = static_cast<std::uint32_t>(line->as_uint());
  }
  for (auto [key, field] : {std::pair{"isResolved", &t.resolved}, std::pair{"isOutdated", &t.outdated}}) {
    const Value* b = node.find(key);
    if (!b || !b->is_bool()) return invalid(fmt::format("GitHub reported a review thread without its {}", key));
    *field = b->as_bool();
  }
  KORVEL_TRY_ASSIGN(const records::Array* nodes, connection_nodes(comments));
  for (const Value& c : *nodes) {
    KORVEL_TRY_ASSIGN(ReviewComment comment, read_comment(c));
    t.comments.push_back(std::move(comment));
  }
  return t;
}

Result<HostReview> read_review(const Value& node) {
  HostReview r;
  KORVEL_TRY_ASSIGN(std::string state, thread_text(node, "state"));
  r.state = ascii_lower(std::move(state));
  KORVEL_TRY_ASSIGN(r.comment, read_comment(node));
  return r;
}

}  // namespace korvel::host::review::github
