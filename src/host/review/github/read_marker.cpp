/*
 * Compares a pull request's feedback with what an earlier marker recorded, and answers the
 * differences together with a new marker. summarize first checks that the old marker belongs to
 * the same URL, then walks threads, conversation and reviews. For each comment record_comment
 * notes a fingerprint in the new Seen and decides whether to report it. marker_token and
 * decode_seen are the two directions of one encoding and have to change together.
 */
#include "host/review/github/read_marker.hpp"

#include <fmt/format.h>

#include "base64/base64.hpp"
#include "base64/encode.hpp"
#include "ids/ids.hpp"
#include "records/json.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"

namespace korvel::host::review::github {
namespace {

constexpr std::string_view kMarkerPrefix = "gh1.";

std::string thread_state(const ReviewThread& t) {
  return std::string(t.resolved ? "1" : "0") + (t.outdated ? "1" : "0");
}

// On false, out may hold the entries read before the bad one, so the caller has to drop it.
bool text_map(const Value* v, std::map<std::string, std::string>& out) {
  if (!v || !v->is_object()) return false;
  for (const auto& m : v->as_object()) {
    if (!m.value.is_string()) return false;
    out[m.key] = m.value.as_string();
  }
  return true;
}

std::optional<Seen> decode_seen(std::string_view marker) {
  if (marker.substr(0, kMarkerPrefix.size()) != kMarkerPrefix) return std::nullopt;
  const std::optional<std::string> bytes = base64::decode_lenient(marker.substr(kMarkerPrefix.size()));
  if (!bytes) return std::nullopt;
  auto doc = records::parse_json(*bytes);
  if (!doc) return std::nullopt;
  const Value *u = nullptr, *c = nullptr, *t = nullptr;
  // Two layouts are accepted, an object with named members and an array of three in the order u,
  // c, t; marker_token writes the object.
  if (doc->is_object()) {
    u = doc->find("u");
    c = doc->find("c");
    t = doc->find("t");
  } else if (doc->is_array() && doc->as_array().size() == 3) {
    u = &doc->as_array()[0];
    c = &doc->as_array()[1];
    t = &doc->as_array()[2];
  }
  Seen seen;
  if (!u || !u->is_string() || !text_map(c, seen.c) || !text_map(t, seen.t)) return std::nullopt;
  seen.u = u->as_string();
  return seen;
}

}  // namespace

std::string_view comment_kind_word(const CommentKind& kind) {
  // The numbers follow the order of alternatives in CommentKind, so reordering the variant changes
  // these words.
  switch (kind.index()) {
    case 0: return "review-thread";
    case 1: return "conversation";
    default: return "review";
  }
}

std::string comment_fingerprint(const ReviewComment& comment) {
  // The body is not hashed: an edit is noticed through its timestamps alone.
  return ids::sha256_hex(comment.updated_at + "|" + comment.last_edited_at.value_or("")).substr(0, 10);
}

std::string marker_token(const Seen& seen) {
  records::JsonWriter w(records::JsonWriter::Style::Compact);
  w.begin_object();
  w.key("u");
  w.string(seen.u);
  for (auto [key, map] : {std::pair{"c", &seen.c}, std::pair{"t", &seen.t}}) {
    w.key(key);
    w.begin_object();
    for (const auto& [k, v] : *map) {
      w.key(k);
      w.string(v);
    }
    w.end_object();
  }
  w.end_object();
  return std::string(kMarkerPrefix) + base64::encode_url_unpadded(w.buffer());
}

Result<Seen> read_marker(std::string_view marker, std::string_view url) {
  std::optional<Seen> seen = decode_seen(marker);
  if (!seen) {
    return Error::InvalidInput(fmt::format(
        "{} is not a read marker this build's GitHub reads write; pass the marker an earlier `korvel change comments` "
        "of {} answered, or none",
        text::quoted(marker), url));
  }
  if (seen->u != url) {
    return Error::InvalidInput(fmt::format(
        "that read marker was read from {}, not from {}; pass the marker an earlier read of this change request "
        "answered, or none",
        seen->u, url));
  }
  return std::move(*seen);
}

void record_comment(ChangeComments& answer, Seen& seen, const std::optional<Seen>& old, const ReviewComment& comment,
                    const CommentKind& kind, bool thread_state_changed) {
  const std::string fingerprint = comment_fingerprint(comment);
  // Recorded before the early return below, because an unchanged comment left out of the new
  // marker would be reported as new next time.
  seen.c[comment.id] = fingerprint;
  // A changed thread state skips the comparison, so resolving a thread reports all its comments
  // again even though their fingerprints still match.
  if (!thread_state_changed && old) {
    const auto known = old->c.find(comment.id);
    if (known != old->c.end() && known->second == fingerprint) return;
  }
  ChangeComment out{comment.id, kind, comment.author, comment.body, comment.url, comment.created_at, comment.updated_at,
                    comment.reply_to, false, find_reply_marker(comment.body)};
  out.ours = out.reply_marker.has_value();
  answer.comments.push_back(std::move(out));
}

Result<ChangeComments> summarize(const RawReview& raw, const std::optional<std::string>& marker,
                                 std::string_view description) {
  if (!raw.url) return Error::InvalidInput(fmt::format("GitHub answered about {} without its URL", description));
  std::optional<Seen> old;
  if (marker) {
    KORVEL_TRY_ASSIGN(old, read_marker(*marker, *raw.url));
  }
  ChangeComments answer;
  answer.change_url = *raw.url;
  Seen seen;
  seen.u = *raw.url;
  for (const ReviewThread& thread : raw.threads) {
    const std::string state = thread_state(thread);
    seen.t[thread.id] = state;
    bool changed = false;
    if (old) {
      const auto was = old->t.find(thread.id);
      // A thread the old marker lacks does not count as changed; its comments are judged by their
      // own fingerprints. Going from 00 to 10, newly resolved, does count.
      changed = was != old->t.end() && was->second != state;
    }
    const CommentKind kind = ThreadFeedback{thread.id, thread.path, thread.line, thread.outdated, thread.resolved};
    for (const ReviewComment& c : thread.comments) record_comment(answer, seen, old, c, kind, changed);
  }
  for (const ReviewComment& c : raw.conversation) record_comment(answer, seen, old, c, ConversationFeedback{}, false);
  for (const HostReview& r : raw.reviews) {
    // A commented review with a blank body has nothing to show. It is skipped before being
    // recorded, so it counts as new if it gains text later. An approval with a blank body is still
    // reported.
    if (r.state == "commented" && text::trim_white_space(r.comment.body).empty()) continue;
    record_comment(answer, seen, old, r.comment, ReviewFeedback{r.state}, false);
  }
  answer.marker = marker_token(seen);
  answer.cost = ReadCost{raw.graphql_points, 0};
  // Without a marker this stays false even when the pull request has no feedback at all.
  answer.unchanged = marker.has_value() && answer.comments.empty();
  return answer;
}

}  // namespace korvel::host::review::github
