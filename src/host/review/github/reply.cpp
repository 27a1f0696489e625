/*
 * Posts replies to pull request feedback and recognizes marked replies when they are read back.
 * reply_marker_line and reply_text build a body that ends in a marker, and find_reply_marker
 * recovers the fields from it, so writer and parser must agree on the format. post_review_reply
 * turns the comment's id into a kind and a database id, and the kind selects the endpoint: a
 * review comment is answered inside its thread, the other kinds by a new conversation comment that
 * links to the target. It posts the text it is given and adds no marker itself.
 */
#include "host/review/github/reply.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "base64/base64.hpp"
#include "host/review/github/change_number.hpp"
#include "host/text_file.hpp"
#include "registry/visibility.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::host::review::github {
namespace {

bool label_char(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Splits at runs of Unicode white space; empty pieces are dropped.
std::vector<std::string_view> white_space_tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_token = false;
  while (i < s.size()) {
    // Remembered before next moves i past the character, so that a token ends ahead of a white
    // space character of several bytes.
    const std::size_t at = i;
    const char32_t c = utf8::next(s, i);
    if (text::is_white_space(c)) {
      if (in_token) out.push_back(s.substr(start, at - start));
      in_token = false;
    } else if (!in_token) {
      in_token = true;
      start = at;
    }
  }
  if (in_token) out.push_back(s.substr(start));
  return out;
}

std::optional<ReplyMarker> parse_marker_line(std::string_view line) {
  if (line.size() <= 20 || line.substr(0, kReplyMarkerOpening.size()) != kReplyMarkerOpening) return std::nullopt;
  // The length test above also guarantees that subtracting 3 cannot wrap.
  if (line.substr(line.size() - 3) != "-->") return std::nullopt;
  const std::string_view inner = text::trim_white_space(
      line.substr(kReplyMarkerOpening.size(), line.size() - 3 - kReplyMarkerOpening.size()));
  std::optional<std::string> in_reply_to, key, label;
  for (std::string_view token : white_space_tokens(inner)) {
    // The first equals sign splits, so key=a=b has the value a=b.
    const auto eq = token.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = token.substr(0, eq), value = token.substr(eq + 1);
    if (value.empty()) return std::nullopt;
    std::optional<std::string>* field = name == "in-reply-to" ? &in_reply_to
                                        : name == "key"       ? &key
                                        : name == "label"     ? &label
                                                              : nullptr;
    // Unknown names are ignored, so a marker with additional fields still parses; a known name
    // given twice makes the whole marker invalid.
    if (!field) continue;
    if (field->has_value()) return std::nullopt;
    *field = std::string(value);
  }
  if (label) {
    for (char c : *label) {
      if (!label_char(c)) return std::nullopt;
    }
  }
  // The label is optional, the other two fields are not.
  if (!in_reply_to || !key) return std::nullopt;
  return ReplyMarker{std::move(*in_reply_to), std::move(*key), std::move(label)};
}

// A MessagePack unsigned integer at s[i] (positive fixint or uint 8/16/32/64).
std::optional<std::uint64_t> msgpack_uint(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return std::nullopt;
  const auto head = static_cast<unsigned char>(s[i++]);
  if (head <= 0x7F) return head;
  std::size_t width = 0;
  switch (head) {
    case 0xCC: width = 1; break;
    case 0xCD: width = 2; break;
    case 0xCE: width = 4; break;
    case 0xCF: width = 8; break;
    default: return std::nullopt;
  }
  // Compares against the bytes left, so a value cut short is refused before anything past the end
  // is read.
  if (s.size() - i < width) return std::nullopt;
  std::uint64_t n = 0;
  // The most significant byte comes first: CD 01 2C is (1 << 8) | 0x2C, which is 300.
  for (std::size_t k = 0; k < width; ++k) n = (n << 8) | static_cast<unsigned char>(s[i++]);
  return n;
}

std::optional<std::uint64_t> decimal_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks that n * 10 + d still fits before computing it.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

// White space is refused because the parser splits the marker there, and angle brackets because a
// > could complete the closing --> too early. Whole code points are decoded so that white space
// outside ASCII is caught as well.
bool is_reply_key(std::string_view key) {
  if (key.empty()) return false;
  for (std::size_t i = 0; i < key.size();) {
    const char32_t c = utf8::next(key, i);
    if (c == U'<' || c == U'>' || text::is_white_space(c)) return false;
  }
  return true;
}

bool is_reply_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    if (!label_char(c)) return false;
  }
  return true;
}

// Values are inserted unchecked, so callers need is_reply_key and is_reply_label first: the key "a
// b" would leave a token without an equals sign, and parse_marker_line would reject the line.
std::string reply_marker_line(std::string_view in_reply_to, std::string_view key, const std::optional<std::string>& label) {
  std::string line = fmt::format("{}in-reply-to={} key={}", kReplyMarkerOpening, in_reply_to, key);
  if (label) line += fmt::format(" label={}", *label);
  line += " -->";
  return line;
}

std::string reply_text(std::string_view body, std::string_view marker_line) {
  return fmt::format("{}\n\n{}", body, marker_line);
}

// Walks up from the end past blank lines and parses the first line with text. Just that line
// counts, so a marker quoted higher up in a body is not taken for the body's own.
std::optional<ReplyMarker> find_reply_marker(std::string_view body) {
  std::size_t end = body.size();
  while (true) {
    // At end == 0 the subtraction would wrap and rfind would search the whole body again: for a
    // body of one newline the loop would find the same newline forever.
    const std::size_t nl = end == 0 ? std::string_view::npos : body.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (!line.empty()) return parse_marker_line(line);
    if (nl == std::string_view::npos) return std::nullopt;
    end = nl;
  }
}

// Understands two id forms: a kind prefix, an underscore and base64 of MessagePack, or base64 of
// text that names the kind. An underscore commits to the first form, with no fallback to the
// second.
std::optional<CommentId> node_database_id(std::string_view id) {
  const auto underscore = id.find('_');
  if (underscore != std::string_view::npos) {
    const std::string_view prefix = id.substr(0, underscore);
    CommentIdKind kind;
    if (prefix == "PRRC") kind = CommentIdKind::ReviewComment;
    else if (prefix == "IC") kind = CommentIdKind::ConversationComment;
    else if (prefix == "PRR") kind = CommentIdKind::Review;
    else return std::nullopt;
    const std::optional<std::string> bytes = base64::decode_lenient(id.substr(underscore + 1));
    // 0x93 is the MessagePack head of an array with three elements, matching the three integers
    // read next.
    if (!bytes || bytes->empty() || static_cast<unsigned char>((*bytes)[0]) != 0x93) return std::nullopt;
    std::size_t i = 1;
    std::array<std::uint64_t, 3> values{};
    for (auto& v : values) {
      const std::optional<std::uint64_t> n = msgpack_uint(*bytes, i);
      if (!n) return std::nullopt;
      v = *n;
    }
    // The last integer is the database id and nothing may follow it: 93 00 CD 01 2C 07 holds 0,
    // 300 and 7, which gives id 7.
    if (values[0] != 0 || i != bytes->size()) return std::nullopt;
    return CommentId{kind, values[2]};
  }
  const std::optional<std::string> bytes = base64::decode_lenient(id);
  if (!bytes || !utf8::valid(*bytes)) return std::nullopt;
  const auto colon = bytes->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Text such as 012:IssueComment42 leaves IssueComment42 after the colon, and so conversation
  // comment 42.
  const std::string_view rest = std::string_view(*bytes).substr(colon + 1);
  static constexpr std::pair<std::string_view, CommentIdKind> kLegacy[] = {
      {"PullRequestReviewComment", CommentIdKind::ReviewComment},
      {"IssueComment", CommentIdKind::ConversationComment},
      {"PullRequestReview", CommentIdKind::Review},
  };
  for (const auto& [name, kind] : kLegacy) {
    if (rest.substr(0, name.size()) != name) continue;
    // PullRequestReview is also a prefix of PullRequestReviewComment7, but the remaining Comment7
    // is not decimal, so the shorter name cannot claim it.
    if (const std::optional<std::uint64_t> n = decimal_u64(rest.substr(name.size()))) return CommentId{kind, *n};
  }
  return std::nullopt;
}

// The reply already exists on GitHub when this fails, so the error does not mean that nothing was
// posted, and repeating the call could post it twice.
Result<std::string> html_url_of(const Value& answer, std::string_view id) {
  const std::string* url = text_at(answer, {"html_url"});
  if (!url) return Error::InvalidInput(fmt::format("GitHub accepted the reply to {} without saying its html_url", id));
  return *url;
}

// The number and the comment id are both checked before gh runs, so a bad argument posts nothing.
Result<PostedReply> post_review_reply(const GhJson& gh, std::string_view slug, std::string_view number_text,
                                      std::string_view comment_id, std::string_view text) {
  KORVEL_TRY_ASSIGN(const std::uint64_t number, parse_change_number(number_text));
  const std::optional<CommentId> target = node_database_id(comment_id);
  if (!target) {
    return Error::InvalidInput(fmt::format(
        "{} is not the id of a GitHub comment; pass the id `korvel change comments` reports", text::quoted(comment_id)));
  }
  const std::string web = fmt::format("https://{}/{}/pull/{}", registry::kGithubHost, slug, number);
  std::string path, posted;
  const bool threaded = target->kind == CommentIdKind::ReviewComment;
  switch (target->kind) {
    case CommentIdKind::ReviewComment:
      path = fmt::format("repos/{}/pulls/{}/comments/{}/replies", slug, number, target->database_id);
      posted = std::string(text);
      break;
    case CommentIdKind::ConversationComment:
      path = fmt::format("repos/{}/issues/{}/comments", slug, number);
      // Conversation comments have no threads, so a link stands in for one: for pull request 12
      // and comment 7 it ends in /pull/12#issuecomment-7.
      posted = fmt::format("Re: {}#issuecomment-{}\n\n{}", web, target->database_id, text);
      break;
    case CommentIdKind::Review:
      path = fmt::format("repos/{}/issues/{}/comments", slug, number);
      posted = fmt::format("Re: {}#pullrequestreview-{}\n\n{}", web, target->database_id, text);
      break;
  }
  // With -f gh takes the value literally, so a body starting with @ is not read as a file name;
  // the file case below needs -F for exactly that reading.
  std::vector<std::string> words = {"api", path, "--method", "POST", "-f", "body=" + posted};
  // Declared outside the if so that the file object is still alive while gh runs.
  std::optional<host::TextFile> file;
  // Decided on posted rather than text, because the Re: line adds to what has to be passed.
  if (host::passed_by_file(posted)) {
    KORVEL_TRY_ASSIGN(host::TextFile written,
                      host::TextFile::write(posted, fmt::format("the reply to {}", comment_id)));
    file.emplace(std::move(written));
    words = {"api", path, "--method", "POST", "-F", "body=@" + file->path().string()};
  }
  Result<Value> answer = gh(words);
  if (!answer) {
    // Just the replies endpoint depends on a parent comment, so this explanation is limited to
    // threaded replies; other failures go back as they came.
    if (threaded && answer.error().cause() == ErrorCause::ReplyParentMissing) {
      return Error::InvalidInput(fmt::format(
          "{} is a reply inside a review thread, and GitHub answers only a thread's first comment: address that "
          "comment \xE2\x80\x94 the one in the thread `korvel change comments` reports with no in_reply_to \xE2\x80\x94 "
          "or drop --verified-absent so the thread is read first. Nothing was posted",
          comment_id));
    }
    return std::move(answer).error();
  }
  const std::string* node_id = text_at(*answer, {"node_id"});
  if (!node_id) {
    return Error::InvalidInput(fmt::format("GitHub accepted the reply to {} without saying its node_id", comment_id));
  }
  KORVEL_TRY_ASSIGN(std::string url, html_url_of(*answer, comment_id));
  return PostedReply{*node_id, std::move(url), threaded, false};
}

}  // namespace korvel::host::review::github
