/*
 * Writes release answers and the targets report as JSON through a caller's JsonWriter. Each
 * variant is told apart by a state word or by which member is present, and optional values are
 * left out instead of written as null. Probe scripts, arguments and shell lines pass through
 * redaction first. A status failure can leave objects open in the writer, so its output is usable
 * only after success.
 */
#include "release/release_answers.hpp"

#include "records/members.hpp"
#include "stream/stream.hpp"

namespace korvel::release {

// The last branch stands for NoRelease, the one alternative that has no detail to write.
void latest_answer_to_json(records::JsonWriter& w, const ReleaseAnswer& answer) {
  w.begin_object();
  if (const auto* r = std::get_if<Released>(&answer)) {
    records::json_field_str(w, "state", "released");
    records::json_field_str(w, "version", r->version);
  } else if (const auto* n = std::get_if<NotAnswered>(&answer)) {
    records::json_field_str(w, "state", "not-answered");
    records::json_field_str(w, "reason", n->reason);
  } else {
    records::json_field_str(w, "state", "no-release");
  }
  w.end_object();
}

namespace {

// A target carries either `action`, for a human step, or a `probe` object, so a reader can tell
// the kinds apart by the member. Inside the probe, `script` with `args` or `shell` tells the two
// probe kinds apart.
records::JsonStatus target_to_json(records::JsonWriter& w, const ValidatedTarget& t) {
  w.begin_object();
  records::json_field_str(w, "name", t.name);
  records::json_field_release_style(w, t.style());
  if (const auto* h = std::get_if<HumanStep>(&t.kind)) {
    records::json_field_str(w, "action", h->action);
  } else {
    w.key("probe");
    w.begin_object();
    // A secret written into a probe is left out here as it is from the prose and the journal.
    if (const auto* s = std::get_if<ScriptProbe>(&t.kind)) {
      // Redaction is applied to the path before it is written, and a path that cannot be written
      // as JSON ends the whole report.
      KORVEL_JTRY(records::json_field_path(w, "script", std::string_view(stream::redact_with_environment(s->path))));
      w.key("args");
      w.begin_array();
      for (const auto& a : s->args) w.string(stream::redact_with_environment(a));
      w.end_array();
      records::json_field_u64(w, "timeout_seconds", s->timeout_seconds);
    } else {
      const auto& sh = std::get<ShellProbe>(t.kind);
      records::json_field_str(w, "shell", stream::redact_with_environment(sh.line));
      records::json_field_u64(w, "timeout_seconds", sh.timeout_seconds);
    }
    w.end_object();
  }
  if (t.adoption_instructions) records::json_field_str(w, "adoption_instructions", *t.adoption_instructions);
  w.end_object();
  return {};
}

}  // namespace

records::JsonStatus targets_report_to_json(records::JsonWriter& w, const ReleaseTargets& r) {
  w.begin_object();
  records::json_field_str(w, "identity", r.identity);
  records::json_field_str(w, "adoption", word(r.adoption));
  if (r.default_target) records::json_field_str(w, "default_target", *r.default_target);
  w.key("targets");
  w.begin_array();
  for (const ValidatedTarget& t : r.targets) KORVEL_JTRY(target_to_json(w, t));
  w.end_array();
  w.key("declaration");
  w.begin_object();
  // Where the repository's own declaration stands is reported even when its targets were not used,
  // so `targets` and `declared` may differ.
  if (const auto* u = std::get_if<Undeclared>(&r.declaration)) {
    records::json_field_str(w, "state", "undeclared");
    KORVEL_JTRY(records::json_field_path(w, "looked_in", std::string_view(u->looked_in)));
  } else if (const auto* d = std::get_if<Declared>(&r.declaration)) {
    records::json_field_str(w, "state", "declared");
    KORVEL_JTRY(records::json_field_path(w, "document", std::string_view(d->document)));
    w.key("declared");
    KORVEL_JTRY(declaration::declaration_to_json(w, d->declared));
  } else {
    // Unreadable is the remaining alternative; std::get would throw for one added to the variant
    // without a branch here.
    records::json_field_str(w, "state", "unreadable");
    records::json_field_str(w, "reason", std::get<Unreadable>(r.declaration).reason);
  }
  w.end_object();
  w.key("sources");
  w.begin_object();
  // Each member is named after a target, and its value is the word for where that target came
  // from.
  for (const auto& [name, source] : r.sources) records::json_field_str(w, name, word(source));
  w.end_object();
  w.end_object();
  return {};
}

}  // namespace korvel::release
