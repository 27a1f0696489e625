// `change comments` and `change reply`: review feedback read and answered through the review
// module, printed line by line or as JSON.

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/change_comments_json.hpp"
#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "app/session_change_context.hpp"
#include "records/members.hpp"
#include "review/review.hpp"

namespace korvel::app {

namespace {

using host::review::github::ChangeComment;
using host::review::github::ConversationFeedback;
using host::review::github::ReviewFeedback;
using host::review::github::ThreadFeedback;

review::ReviewContext review_context(const CommandContext& context) {
  return review::ReviewContext{
      context.hosts, [&context](const std::string& token) -> Result<review::SessionChange> {
        KORVEL_TRY_ASSIGN(SessionChangeContext session, session_change_context(context, token));
        KORVEL_TRY_ASSIGN(host::ChangeRequest change, session_open_change_request(session));
        return review::SessionChange{session.state.identity, std::move(session.host), std::move(change)};
      }};
}

std::string kind_text(const ChangeComment& c) {
  if (const auto* r = std::get_if<ReviewFeedback>(&c.kind)) return "review, " + r->state;
  if (std::holds_alternative<ConversationFeedback>(c.kind)) return "conversation";
  const auto& t = std::get<ThreadFeedback>(c.kind);
  std::string s = "thread on " + t.path;
  if (t.line) s += ":" + std::to_string(*t.line);
  if (t.resolved) s += ", resolved";
  if (t.outdated) s += ", outdated";
  return s;
}

}  // namespace

void write_change_comments(records::JsonWriter& w, const host::ChangeComments& answer) {
  w.begin_object();
  records::json_field_str(w, "change_url", answer.change_url);
  w.key("comments");
  w.begin_array();
  for (const ChangeComment& c : answer.comments) {
    w.begin_object();
    records::json_field_str(w, "id", c.id);
    w.key("kind");
    w.begin_object();
    if (const auto* r = std::get_if<ReviewFeedback>(&c.kind)) {
      records::json_field_str(w, "type", "review");
      records::json_field_str(w, "state", r->state);
    } else if (std::holds_alternative<ConversationFeedback>(c.kind)) {
      records::json_field_str(w, "type", "conversation");
    } else {
      const auto& t = std::get<ThreadFeedback>(c.kind);
      records::json_field_str(w, "type", "review-thread");
      records::json_field_str(w, "thread", t.thread);
      records::json_field_str(w, "path", t.path);
      w.key("line");
      if (t.line) w.uint(*t.line);
      else w.null();
      records::json_field_bool(w, "outdated", t.outdated);
      records::json_field_bool(w, "resolved", t.resolved);
    }
    w.end_object();
    records::json_field_str(w, "author", c.author);
    records::json_field_str(w, "body", c.body);
    records::json_field_str(w, "url", c.url);
    records::json_field_str(w, "created_at", c.created_at);
    records::json_field_str(w, "updated_at", c.updated_at);
    if (c.in_reply_to) records::json_field_str(w, "in_reply_to", *c.in_reply_to);
    records::json_field_bool(w, "ours", c.ours);
    if (c.reply_marker) {
      w.key("reply_marker");
      w.begin_object();
      records::json_field_str(w, "in_reply_to", c.reply_marker->in_reply_to);
      records::json_field_str(w, "key", c.reply_marker->key);
      if (c.reply_marker->label) records::json_field_str(w, "label", *c.reply_marker->label);
      w.end_object();
    }
    w.end_object();
  }
  w.end_array();
  records::json_field_str(w, "marker", answer.marker);
  records::json_field_bool(w, "unchanged", answer.unchanged);
  records::json_field_cost(w, records::Cost{answer.cost.graphql_points, answer.cost.rest_requests});
  w.end_object();
}

HandlerResult change_comments(const cli::ChangeCommentsArgs& args, const CommandContext& context) {
  const review::ReviewContext review = review_context(context);
  KORVEL_TRY_ASSIGN(host::ChangeComments answer,
                    review::read_comments(review, review::change_reference(args.change), args.since));
  if (args.json) {
    records::JsonWriter w;
    write_change_comments(w, answer);
    KORVEL_TRY(print_json(std::move(w)));
    return ExitByte{0};
  }
  out_line("change request: " + answer.change_url);
  out_line(fmt::format("comments: {}{}", answer.comments.size(), answer.unchanged ? " (nothing new since the marker)" : ""));
  out_line(fmt::format("cost: {} graphql point(s), {} REST request(s)", answer.cost.graphql_points,
                       answer.cost.rest_requests));
  for (const ChangeComment& c : answer.comments) {
    out_line("");
    out_line(fmt::format("{} — {}, by {}{}", c.id, kind_text(c), c.author, c.ours ? ", ours" : ""));
    out_line("  " + c.url);
    for (std::string_view line : body_lines(c.body)) out_line("  | " + std::string(line));
  }
  out_line("");
  out_line("marker: " + answer.marker);
  return ExitByte{0};
}

HandlerResult change_reply(const cli::ChangeReplyArgs& args, const CommandContext& context) {
  const std::vector<std::string> words = {"korvel", "change", "reply", args.change, "--comment", args.comment,
                                          "--key",  args.key};
  KORVEL_TRY_ASSIGN(std::optional<std::string> body, read_body_option(words, args.body, args.body_file));
  if (!body) return reply_body_missing(words);
  review::ReplyRequest request;
  request.change = review::change_reference(args.change);
  request.comment = args.comment;
  request.body = std::move(*body);
  request.key = args.key;
  request.label = args.label;
  request.verified_absent = args.verified_absent;
  request.scope = term_scope(args.term_scope);
  KORVEL_TRY_ASSIGN(review::ReviewReply reply, review::reply(review_context(context), request));
  if (!reply.existing) note_done(fmt::format("the reply was posted all the same: {}", reply.url));
  if (args.json) {
    records::JsonWriter w;
    w.begin_object();
    records::json_field_str(w, "id", reply.id);
    records::json_field_str(w, "url", reply.url);
    records::json_field_bool(w, "threaded", reply.threaded);
    records::json_field_bool(w, "existing", reply.existing);
    w.end_object();
    KORVEL_TRY(print_json(std::move(w)));
    return ExitByte{0};
  }
  out_line(fmt::format("{} {} {}", reply.existing ? "already replied:" : "replied:", reply.url,
                       reply.threaded ? "(in the comment's thread)" : "(as a conversation comment linking it)"));
  return ExitByte{0};
}

}  // namespace korvel::app
