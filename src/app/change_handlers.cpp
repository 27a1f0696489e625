#include "app/change_handlers.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "app/session_change_context.hpp"
#include "boundary/boundary_check.hpp"
#include "git/hooks.hpp"
#include "git/refs.hpp"
#include "host/github_host.hpp"
#include "host/own_state.hpp"
#include "publish/commit_msg_hook.hpp"
#include "records/members.hpp"
#include "stream/artifact.hpp"
#include "stream/stream.hpp"
#include "text/quote.hpp"

namespace korvel::app {

namespace {

void warn(const std::string& text) { std::fprintf(stderr, "korvel: warning: %s\n", text.c_str()); }

Result<stream::EventStream> session_stream(const SessionChangeContext& session) {
  KORVEL_TRY_ASSIGN(stream::EventStream s, stream::open(session.token));
  stream::with_label(s, "identity", session.state.identity);
  return s;
}

// Control characters escaped, tabs (common in a description's text) kept.
std::string escaped_keeping_tabs(std::string_view line) {
  std::string out;
  for (std::size_t tab; (tab = line.find('\t')) != std::string_view::npos; line.remove_prefix(tab + 1))
    out += text::escaped_controls(line.substr(0, tab)) + '\t';
  return out + text::escaped_controls(line);
}

HandlerResult print_and_exit(const ChangeRequestView& view, bool json) {
  KORVEL_TRY(print_change_request(view, json));
  return ExitByte{0};
}

}  // namespace

namespace {

// A draft flag the caller already read from the host is not asked again.
Result<ChangeRequestView> change_request_view(RemoteHost& host, const host::ChangeRequest& change,
                                              std::optional<bool> known_draft) {
  KORVEL_TRY_ASSIGN(host::TitleAndBody text, host.title_and_body(change.number));
  bool draft = false;
  if (known_draft) {
    draft = *known_draft;
  } else {
    KORVEL_TRY_ASSIGN(draft, host.is_draft(change.number));
  }
  return ChangeRequestView{change.url.href(), change.number, change.base, draft, std::move(text.title),
                           std::move(text.body)};
}

}  // namespace

Result<ChangeRequestView> read_change_request_view(RemoteHost& host, const host::ChangeRequest& change) {
  return change_request_view(host, change, std::nullopt);
}

Result<void> print_change_request(const ChangeRequestView& view, bool json) {
  if (json) {
    records::JsonWriter w;
    w.begin_object();
    records::json_field_str(w, "url", view.url);
    records::json_field_str(w, "id", view.id);
    records::json_field_str(w, "base", view.base);
    records::json_field_bool(w, "draft", view.draft);
    records::json_field_str(w, "title", view.title);
    records::json_field_str(w, "body", view.body);
    w.end_object();
    return print_json(std::move(w));
  }
  out_line("change request: " + view.url);
  out_line("id: " + view.id);
  out_line("base: " + view.base);
  out_line(std::string("draft: ") + (view.draft ? "yes (the host holds it as a draft)" : "no (open for review)"));
  // The host's text is shown, not acted on: a terminal control character in it is escaped.
  out_line("title: " + text::escaped_controls(view.title));
  out_line("body:");
  for (std::string_view line : body_lines(view.body)) out_line("  " + escaped_keeping_tabs(line));
  return ok();
}

Result<std::optional<ChangeRequestView>> find_session_change_request(const CommandContext& context,
                                                                     const std::string& token) {
  KORVEL_TRY_ASSIGN(SessionChangeContext session, session_change_context(context, token));
  KORVEL_TRY_ASSIGN(std::optional<host::ConfirmedOpenChange> open,
                    host::first_open_change(*session.host, session.state.session.branch, session.base));
  if (!open) return std::optional<ChangeRequestView>();
  KORVEL_TRY_ASSIGN(ChangeRequestView view, change_request_view(*session.host, open->change,
                                                                      open->state ? std::optional<bool>(open->state->draft)
                                                                                  : std::nullopt));
  return std::optional<ChangeRequestView>(std::move(view));
}

Result<ChangeRequestView> ready_session_change_request(const CommandContext& context, const std::string& token) {
  KORVEL_TRY_ASSIGN(SessionChangeContext session, session_change_context(context, token));
  KORVEL_TRY_ASSIGN(host::ChangeRequest change, session_open_change_request(session));
  KORVEL_TRY_ASSIGN(stream::EventStream s, session_stream(session));
  bool draft = false;
  if (auto asked = session.host->is_draft(change.number); asked.ok()) {
    draft = *asked;
  } else if (asked.error().kind() != ErrorKind::NotImplemented) {
    return asked.error();
  }
  if (draft) {
    RemoteHost& host = *session.host;
    KORVEL_TRY(stream::record_draft_lifted([&]() { return host.mark_ready(change.number); }, change.url.href(),
                                           change.number, s));
    note_done(fmt::format("the draft of {} was lifted all the same: it is ready for review", change.url.href()));
  }
  return read_change_request_view(*session.host, change);
}

Result<ChangeRequestView> describe_session_change_request(const CommandContext& context, const std::string& token,
                                                          const DescribeRequest& request) {
  KORVEL_TRY_ASSIGN(SessionChangeContext session, session_change_context(context, token));
  KORVEL_TRY_ASSIGN(host::ChangeRequest change, session_open_change_request(session));
  const std::filesystem::path& worktree = session.state.session.worktree;
  if (request.title && git::is_work_tree(worktree)) {
    // The hook judges the title as the base carries it, as at publishing, whatever the branch made of it.
    const git::HooksAsCarriedBy gates(git::resolve_commit(worktree, git::remote_tracking_ref(worktree, session.base)));
    KORVEL_TRY(publish::judge_subject_with_commit_msg_hook(worktree, session.state.session.branch,
                                                           request.title->text()));
  }

  boundary::Fields fields = {{boundary::Surface::Body, request.body}};
  if (request.title) fields.emplace_back(boundary::Surface::Title, request.title->text());
  KORVEL_TRY(boundary::check_fields(host::visibility_opener(context.hosts), session.state.identity, fields,
                                    request.scope));

  std::optional<std::string> title;
  if (request.title) title = request.title->text();
  KORVEL_TRY(session.host->replace_body(change.number, title, request.body));

  const std::string url = change.url.href();
  note_done(fmt::format("the description of {} was replaced all the same", url));
  if (auto s = session_stream(session); !s.ok()) {
    warn(fmt::format("the description of {} was written and is not recorded: {}", url, s.error().fmt()));
  } else {
    stream::Value payload = stream::Value::object();
    payload.set("url", stream::Value(url));
    payload.set("id", stream::Value(change.number));
    payload.set("base", stream::Value(change.base));
    if (title) payload.set("title", stream::Value(*title));
    std::vector<stream::ArtifactRef> artifacts;
    if (auto stored = stream::store_artifact("body", request.body); stored.ok()) {
      payload.set("artifact", stream::Value(stored->id));
      artifacts.push_back(*stored);
    } else {
      warn(fmt::format("the description of {} is recorded without its body: {}", url, stored.error().fmt()));
    }
    stream::record_operation_event(*s, stream::EventKind::ChangeDescribed, stream::Phase::Review, std::move(payload),
                                   std::move(artifacts), stream::EventOutcome::none());
  }
  return read_change_request_view(*session.host, change);
}

HandlerResult change_show(const cli::ChangeShowArgs& args, const CommandContext& context) {
  KORVEL_TRY_ASSIGN(std::optional<ChangeRequestView> view, find_session_change_request(context, args.token));
  if (!view) {
    out_line(args.json ? std::string("null")
                       : fmt::format("session {} has no open change request on the host", args.token));
    return ExitByte{0};
  }
  return print_and_exit(*view, args.json);
}

HandlerResult change_ready(const cli::ChangeReadyArgs& args, const CommandContext& context) {
  KORVEL_TRY_ASSIGN(ChangeRequestView view, ready_session_change_request(context, args.token));
  return print_and_exit(view, args.json);
}

HandlerResult change_describe(const cli::ChangeDescribeArgs& args, const CommandContext& context) {
  DescribeRequest request;
  if (args.title) {
    auto made = subject::from_explicit_title(*args.title);
    if (auto* refused = std::get_if<std::string>(&made)) return Error::InvalidInput(*refused);
    request.title = std::get<subject::Subject>(std::move(made));
  }
  const std::vector<std::string> words = {"korvel", "change", "describe", args.token};
  KORVEL_TRY_ASSIGN(std::optional<std::string> body, read_body_option(words, args.body, args.body_file));
  if (!body) return description_body_missing(words);
  request.body = std::move(*body);
  request.scope = term_scope(args.term_scope);
  KORVEL_TRY_ASSIGN(ChangeRequestView view, describe_session_change_request(context, args.token, request));
  return print_and_exit(view, args.json);
}

}  // namespace korvel::app
