// `korvel status`: the status report of one piece of work, as prose or as one JSON object.

#include <fmt/format.h>

#include <cstdio>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "app/status_json.hpp"
#include "publish/checks_verdict.hpp"
#include "records/members.hpp"
#include "status/prose.hpp"

namespace korvel::app {

namespace {

using records::JsonWriter;

// Flattens two nested variants into a single `kind`: the draft either awaits checks or was asked
// for, and a draft asked for is either held or awaiting a release. The fields that follow depend
// on the kind, and `awaiting-checks` has none.
void write_draft(JsonWriter& w, const status::fold::DraftState& draft) {
  namespace fold = status::fold;
  w.key("draft");
  w.begin_object();
  if (std::holds_alternative<fold::AwaitingChecks>(draft)) {
    records::json_field_str(w, "kind", "awaiting-checks");
  } else {
    // std::get throws on any other alternative, so a new draft state needs its own branch before
    // this one.
    const auto& request = std::get<fold::Asked>(draft).request;
    if (const auto* held = std::get_if<fold::Held>(&request)) {
      records::json_field_str(w, "kind", "held");
      records::json_field_str(w, "because", held->because);
    } else {
      // The same holds for the request: whatever is not Held is taken to be AwaitingRelease.
      const auto& release = std::get<fold::AwaitingRelease>(request);
      records::json_field_str(w, "kind", "awaiting-release");
      records::json_field_str(w, "awaiting", release.awaiting);
      records::json_field_str(w, "target", release.target);
      records::json_field_str(w, "reference", release.reference);
      records::json_field_str(w, "because", release.because);
    }
  }
  w.end_object();
}

// `command` is always written, as null when there is no command to run, while `because` gives the
// reason in both cases.
void write_next(JsonWriter& w, const records::NextStep& next) {
  w.key("next");
  w.begin_object();
  w.key("command");
  if (next.command)
    w.string(*next.command);
  else
    w.null();
  records::json_field_str(w, "because", next.because);
  w.end_object();
}

}  // namespace

// Builds the whole report in one pass. Many optional facts are left out when unset instead of
// being written as null, so a reader has to test whether a member is present.
records::JsonResult<std::string> status_report_json(const status::StatusReport& r) {
  JsonWriter w;
  // A path that is not text marks the writer failed; finish() then answers that failure.
  auto keep = [](const records::JsonStatus&) {};
  w.begin_object();
  records::json_field_u32(w, "version", r.version);
  w.key("ref");
  w.begin_object();
  records::json_field_str(w, "given", r.ref.given);
  records::json_field_str(w, "kind", status::reference_kind_word(r.ref.kind));
  w.end_object();

  w.key("identity");
  w.begin_object();
  records::json_field_str(w, "key", r.identity.key);
  keep(records::json_field_path(w, "publication_checkout", r.identity.publication_checkout));
  records::json_field_str(w, "approvals", records::word(r.identity.approvals));
  w.end_object();

  // Work without a session gives a report with no `session` member at all.
  if (r.session) {
    w.key("session");
    w.begin_object();
    records::json_field_str(w, "token", r.session->token);
    records::json_field_str(w, "state", records::word(r.session->state));
    records::json_field_str(w, "liveness", records::word(r.session->liveness));
    records::json_field_str(w, "base", r.session->base);
    keep(records::json_field_path(w, "clone", r.session->clone));
    keep(records::json_field_path(w, "worktree", r.session->worktree));
    w.end_object();
  }

  const auto& b = r.branch;
  w.key("branch");
  w.begin_object();
  records::json_field_str(w, "name", b.name);
  records::json_field_str(w, "base", b.base);
  if (b.change_base) records::json_field_str(w, "change_base", *b.change_base);
  w.key("holders");
  w.begin_array();
  for (const auto& h : b.holders) {
    w.begin_object();
    keep(records::json_field_path(w, "path", h.path));
    records::json_field_str(w, "kind", status::copy_holder_word(h.holder));
    if (h.session) records::json_field_str(w, "session", *h.session);
    w.end_object();
  }
  w.end_array();
  // This tests whether the count is known, not whether it is above zero: a known count of 0 is
  // written as 0, an unknown one is left out.
  if (b.ahead) records::json_field_u64(w, "ahead", *b.ahead);
  if (b.provenance) records::json_field_str(w, "provenance", status::provenance_word(*b.provenance));
  if (b.on_origin) records::json_field_on_origin(w, b.on_origin);
  if (b.stack_base) {
    w.key("stack_base");
    w.begin_object();
    records::json_field_parents(w, *b.stack_base);
    w.end_object();
  }
  w.end_object();

  const auto& p = r.publication;
  w.key("publication");
  w.begin_object();
  records::json_field_str(w, "state", status::publication_state_word(p.state));
  records::json_field_landed(w, p.landed);
  if (p.change_url) records::json_field_str(w, "change_url", *p.change_url);
  if (p.draft) write_draft(w, *p.draft);
  // An optional bool, so the condition asks whether the answer is known. A known false is written
  // as false; only an unknown answer is left out.
  if (p.held_as_draft) records::json_field_bool(w, "held_as_draft", *p.held_as_draft);
  // The time is written for any description, the artifact and the title only when they were
  // recorded.
  if (p.described) {
    w.key("described");
    w.begin_object();
    records::json_field_str(w, "at", p.described->at.text);
    if (p.described->artifact) records::json_field_str(w, "artifact", p.described->artifact->text);
    if (p.described->title) records::json_field_str(w, "title", *p.described->title);
    w.end_object();
  }
  records::json_field_str(w, "merge_policy", records::word(p.merge_policy));
  w.end_object();

  if (r.retired) records::json_field_retired(w, r.retired);

  w.key("checks");
  w.begin_object();
  // The outer `checks` object has two shapes. Unavailable checks carry a reason and no lists;
  // reported checks carry an inner `checks` array and `sources`. An empty array therefore means
  // that none were reported, which is not the same as checks that could not be had.
  if (!r.checks.available) {
    records::json_field_str(w, "state", "unavailable");
    records::json_field_str(w, "because", r.checks.because);
  } else {
    records::json_field_str(w, "state", "reported");
    w.key("checks");
    w.begin_array();
    for (const auto& c : r.checks.checks) {
      w.begin_object();
      records::json_field_str(w, "name", c.name);
      records::json_field_str(w, "status", c.status);
      if (c.conclusion) records::json_field_str(w, "conclusion", *c.conclusion);
      // `status` and `conclusion` are passed on as the report holds them, while `state` is the
      // word for the outcome judged for the check.
      records::json_field_str(w, "state", publish::outcome_word(c.outcome));
      // Only a check the host marks required is written required.
      records::json_field_bool(w, "required", c.required == status::Tristate::Yes);
      w.end_object();
    }
    w.end_array();
    w.key("sources");
    w.begin_array();
    for (auto s : r.checks.sources) w.string(status::check_source_word(s));
    w.end_array();
  }
  w.end_object();

  if (r.merge_path) keep(records::json_field_merge_path(w, r.merge_path));
  write_next(w, r.next);
  // Left out when there are none, unlike `holders`, which is then written as an empty array.
  if (!r.notes.empty()) records::json_field_str_list(w, "notes", r.notes);
  w.end_object();
  return std::move(w).finish();
}

// Both forms are made from the same report, so the choice of form changes the output but not what
// is looked up.
HandlerResult status(const cli::StatusArgs& args, const CommandContext& context) {
  KORVEL_TRY_ASSIGN(auto report, status::build_status_report(context.hosts, args.reference));
  if (!args.json) {
    const std::string text = status::write_status_prose(report);
    write_out(stdout, text);
    return ExitByte{0};
  }
  auto json = status_report_json(report);
  // Nothing has been written yet, so a report that cannot be put into JSON leaves stdout empty.
  if (!json.ok()) return json_result_error(json.error());
  out_line(*json);
  return ExitByte{0};
}

}  // namespace korvel::app
