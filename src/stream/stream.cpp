#include "stream/stream.hpp"
#include "stream/reported.hpp"

#include <cstdio>
#include <system_error>
#include <variant>

#include "home_files/home_files.hpp"
#include "ids/ids.hpp"

namespace korvel::stream {

namespace {

void warn(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<std::filesystem::path> stream_path(std::string_view name) {
  if (!ids::is_safe_component(name)) return Error::InvalidInput(records::debug_quote(name) + " is not a session token");
  KORVEL_TRY_ASSIGN(auto home, home_files::home_dir());
  return home / "streams" / (std::string(name) + ".ndjson");
}

journal::Bus build_bus(const std::string& name, const std::filesystem::path& path, const journal::Labels& labels) {
  journal::Bus bus;
  bus.stream = name;
  bus.source = "vcs";
  bus.sink = std::make_shared<const std::filesystem::path>(path);
  bus.filter = std::make_shared<const journal::filter::Filter>();
  bus.redactor = std::make_shared<const records::redact::Redactor>(records::redact::redactor_from_env());
  bus.version = 1;
  return journal::with_labels(std::move(bus), labels);
}

Result<EventStream> open(std::string_view name) {
  KORVEL_TRY_ASSIGN(auto path, stream_path(name));
  KORVEL_TRY(home_files::create_dir_all(path.parent_path()));
  EventStream s;
  s.name = std::string(name);
  s.path = std::move(path);
  s.labels.set_extra("session", Value(s.name));
  s.bus = build_bus(s.name, s.path, s.labels);
  return s;
}

void with_label(EventStream& s, std::string_view key, std::string_view value) {
  s.labels.set_extra(key, Value(value));
  s.bus = build_bus(s.name, s.path, s.labels);
}

Result<EventStream> open_release_stream(std::string_view identity_key) {
  KORVEL_TRY_ASSIGN(auto s, open("releases-" + ids::short_id(identity_key)));
  s.labels.remove_extra("session");
  with_label(s, "identity", identity_key);
  return s;
}

void attach_operation_journal(EventStream& s, const EventStream& enclosing) {
  s.operation_journal = journal::with_labels(enclosing.bus, s.labels);
}

void inherit_operation_labels(EventStream& s, const EventStream& parent) {
  if (!parent.operation_journal) return;
  for (std::string_view key : {"identity", "operation_id"}) {
    const Value* v = parent.labels.find_extra(key);
    if (v && v->is_string()) with_label(s, key, v->as_string());
  }
  s.operation_journal = journal::with_labels(*parent.operation_journal, s.labels);
}

Value significance_value(journal::Significance sig) { return Value(journal::significance_name(sig)); }

bool record_operation_event_reported(EventStream& s, EventKind kind, std::optional<Phase> phase, Value payload,
                            std::vector<ArtifactRef> artifacts, EventOutcome outcome) {
  s.labels.set_extra("significance", significance_value(journal::significance_of(kind, outcome)));
  s.bus = build_bus(s.name, s.path, s.labels);
  if (s.operation_journal) {
    s.operation_journal = journal::with_labels(*s.operation_journal, s.labels);
    auto r = journal::record_event(*s.operation_journal, kind, phase, payload, artifacts);
    if (auto* failure = std::get_if<journal::RecordError>(&r))
      warn("korvel: warning: cannot record operation event: " + failure->message() + "\n");
  }
  auto r = journal::record_event(s.bus, kind, phase, std::move(payload), std::move(artifacts));
  if (auto* failure = std::get_if<journal::RecordError>(&r)) {
    const char* verb = failure->reason == journal::RecordError::Reason::Order ? "order" : "record";
    warn(std::string("korvel: warning: cannot ") + verb + " a " + std::string(journal::kind_display_name(kind)) +
         " event in " + s.path.string() + ": " + failure->error + "\n");
    return false;
  }
  return true;
}

void record_operation_event(EventStream& s, EventKind kind, std::optional<Phase> phase, Value payload,
                            std::vector<ArtifactRef> artifacts, EventOutcome outcome) {
  record_operation_event_reported(s, kind, phase, std::move(payload), std::move(artifacts), outcome);
}

Result<void> record_draft_lifted(const std::function<Result<void>()>& mark_ready, std::string_view url,
                                 std::string_view id, EventStream& s) {
  KORVEL_TRY(mark_ready());
  Value payload = Value::object();
  payload.set("url", Value(url));
  payload.set("id", Value(id));
  record_operation_event(s, EventKind::DraftLifted, Phase::Review, std::move(payload), {}, EventOutcome::none());
  return ok();
}

void record_base_arrived(EventStream& s, std::string_view base, std::string_view commit,
                         const std::vector<std::string>& branches) {
  if (!s.operation_journal) return;
  Value payload = Value::object();
  payload.set("base", Value(base));
  payload.set("commit", Value(commit));
  Value list = Value::array();
  for (const auto& b : branches) list.push(Value(b));
  payload.set("branches", std::move(list));
  record_operation_event(s, EventKind::BaseArrived, Phase::Integrate, std::move(payload), {}, EventOutcome::none());
}

std::string redact_with_environment(std::string_view text) {
  return records::redact::redact_text(records::redact::redactor_from_env(), text);
}

}  // namespace korvel::stream
