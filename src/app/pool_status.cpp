// `pool status`: one repository's pool, its capacity and each slot.

#include <fmt/format.h>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "app/pool_answers.hpp"
#include "pool/status.hpp"
#include "utf8/utf8.hpp"

namespace korvel::app {

namespace {

using repository_config::Declared;
using repository_config::HostRule;
using repository_config::Undeclared;
using repository_config::Unreadable;

// A path's bytes need not be UTF-8. The prose lines print such a path in an altered, readable
// form, whereas the JSON answer refuses a maintenance path that isn't valid UTF-8.
std::string lossy(const std::filesystem::path& p) { return utf8::lossy(p.string()); }

// The alternatives are tried in turn, and the last line takes Unreadable for granted: std::get
// throws if the variant holds something else. A new kind of source therefore needs its own branch
// before that line.
std::string maintenance_line(const repository_config::MaintenanceSource& source) {
  if (auto* d = std::get_if<Declared>(&source)) {
    return fmt::format("maintenance: {} (timeout {}) — declared in {}",
                       pool_answers::command_words_json(d->maintain.command), records::fmt_span(d->maintain.timeout),
                       lossy(d->file));
  }
  if (auto* h = std::get_if<HostRule>(&source)) {
    // A host rule can be present without a maintenance command. Prose then reads the same as for
    // Undeclared, while the JSON answer still tells the two apart through "source" and "from".
    if (!h->maintain) return "maintenance: none declared";
    return fmt::format("maintenance: {} (timeout {}) — {}", pool_answers::command_words_json(h->maintain->command),
                       records::fmt_span(h->maintain->timeout), h->maintain_source);
  }
  if (std::holds_alternative<Undeclared>(source)) return "maintenance: none declared";
  return "maintenance: unreadable — " + std::get<Unreadable>(source).message;
}

// Broken is what remains once the other three states are ruled out, so a new state must be tested
// before the last line or std::get throws.
std::string state_text(const pool::SlotCondition& state) {
  if (std::holds_alternative<pool::SlotIdle>(state)) return "idle";
  if (auto* u = std::get_if<pool::SlotInUse>(&state)) return "in use by " + u->token;
  if (auto* m = std::get_if<pool::SlotMaintaining>(&state))
    return fmt::format("maintaining (pid {}, since {})", m->pid, m->since);
  return "broken: " + std::get<pool::SlotBroken>(state).reason;
}

// "none" means that no outcome is recorded, not that a run did nothing. For a failed run, the
// presence of an exit code decides the wording: exit 2 gives "failed (exit 2)", and no code means
// that a signal ended it.
std::string outcome_text(const std::optional<pool::MaintenanceOutcome>& outcome) {
  if (!outcome) return "none";
  switch (outcome->kind) {
    case pool::MaintenanceOutcome::Kind::Succeeded: return "succeeded";
    case pool::MaintenanceOutcome::Kind::TimedOut: return "timed out";
    case pool::MaintenanceOutcome::Kind::Failed:
      return outcome->exit ? fmt::format("failed (exit {})", *outcome->exit) : "failed (ended by a signal)";
  }
  return "none";
}

// Repository-wide facts come first, then five lines for each slot in the order the status lists
// them. Nothing is validated here, so this form answers even where json_answer would fail.
void write_prose(const pool::PoolStatus& s) {
  using pool_answers::write_line;
  write_line(maintenance_line(s.maintenance));
  write_line("identity: " + s.identity);
  write_line(fmt::format("pool: {} (slots: {} created, {} idle, {} in use, {} maintaining)", s.pool, s.created, s.idle,
                         s.in_use, s.maintaining));
  write_line(fmt::format("overflow: {} ({} in use)", records::bound_text(s.overflow), s.overflow_in_use));
  write_line("admits: " + records::bound_text(s.admits));
  for (const auto& slot : s.slots) {
    write_line(fmt::format("slot {}: {}", slot.number, state_text(slot.state)));
    write_line("  path: " + lossy(slot.path));
    write_line("  execution checkout: " + lossy(slot.execution_checkout));
    write_line("  last maintained: " + slot.last_maintained.value_or("never"));
    write_line("  last outcome: " + outcome_text(slot.last_outcome));
  }
}

// The JSON type varies with the bound: a limit of 4 is written as the number 4, anything else as
// the string "unlimited". Readers of "overflow" and "admits" must accept both.
void write_bound(records::JsonWriter& w, const records::Bound& b) {
  if (auto* n = std::get_if<std::uint32_t>(&b)) w.uint(*n);
  else w.string("unlimited");
}

// The maintenance member; a path that is not text fails the answer with its own message.
std::optional<std::string> write_maintenance(records::JsonWriter& w, const repository_config::MaintenanceSource& source) {
  // Points into `source` and owns nothing. It stays null for Undeclared, for Unreadable and for a
  // host rule without a command, and then "command" and "timeout" are both written as null, so the
  // keys are present in every case.
  const workspaces::Maintenance* maintain = nullptr;
  w.begin_object();
  w.key("source");
  w.string(repository_config::source_word(source));
  w.key("from");
  if (auto* d = std::get_if<Declared>(&source)) {
    // Returning here leaves the object open and "from" without a value, so the caller must abandon
    // the writer once a message comes back. json_answer does so by returning the error at once.
    if (!utf8::valid(d->file.string())) return "maintenance document path is not UTF-8";
    w.string(d->file.string());
    maintain = &d->maintain;
  } else if (auto* h = std::get_if<HostRule>(&source)) {
    w.string(h->maintain_source);
    if (h->maintain) maintain = &*h->maintain;
  } else if (auto* u = std::get_if<Undeclared>(&source)) {
    if (!utf8::valid(u->checkout.string())) return "maintenance directory path is not UTF-8";
    w.string(u->checkout.string());
  } else {
    // An unreadable source has no origin to give under "from"; its message goes under "reason",
    // which is null for the other sources.
    w.null();
  }
  w.key("command");
  if (maintain) pool_answers::write_command_words(w, maintain->command);
  else w.null();
  w.key("timeout");
  if (maintain) w.string(records::fmt_span(maintain->timeout));
  else w.null();
  w.key("reason");
  if (auto* u = std::get_if<Unreadable>(&source)) w.string(u->message);
  else w.null();
  w.end_object();
  return std::nullopt;
}

// The keys after "state" depend on its value: idle adds none, in-use adds "session", maintaining
// adds "pid" and "since", and broken adds "reason". Readers should look at "state" first.
void write_state(records::JsonWriter& w, const pool::SlotCondition& state) {
  w.begin_object();
  w.key("state");
  if (std::holds_alternative<pool::SlotIdle>(state)) {
    w.string("idle");
  } else if (auto* u = std::get_if<pool::SlotInUse>(&state)) {
    w.string("in-use");
    w.key("session");
    w.string(u->token);
  } else if (auto* m = std::get_if<pool::SlotMaintaining>(&state)) {
    w.string("maintaining");
    w.key("pid");
    w.uint(m->pid);
    w.key("since");
    w.string(m->since);
  } else {
    w.string("broken");
    w.key("reason");
    w.string(std::get<pool::SlotBroken>(state).reason);
  }
  w.end_object();
}

// Builds the whole document in memory and returns it as text or as an error, printing nothing
// itself. The writer is a stream of calls, so each key must be followed by exactly one value; that
// is why absent values are written as null instead of being skipped.
Result<std::string> json_answer(const pool::PoolStatus& s) {
  records::JsonWriter w;
  w.begin_object();
  w.key("maintenance");
  if (auto failure = write_maintenance(w, s.maintenance)) return json_result_error(*failure);
  w.key("capacity");
  w.begin_object();
  w.key("identity");
  w.string(s.identity);
  w.key("pool");
  w.uint(s.pool);
  // This "slots" is the count of created slots inside "capacity"; the top-level "slots" further
  // down is the array of the slots themselves.
  w.key("slots");
  w.uint(s.created);
  w.key("idle");
  w.uint(s.idle);
  w.key("in_use");
  w.uint(s.in_use);
  w.key("maintaining");
  w.uint(s.maintaining);
  w.key("overflow");
  write_bound(w, s.overflow);
  w.key("overflow_in_use");
  w.uint(s.overflow_in_use);
  w.key("admits");
  write_bound(w, s.admits);
  w.key("admitted");
  w.boolean(s.admitted);
  w.end_object();
  w.key("slots");
  w.begin_array();
  for (const auto& slot : s.slots) {
    w.begin_object();
    w.key("number");
    w.uint(slot.number);
    w.key("path");
    (void)w.path_string(slot.path.string());
    w.key("execution_checkout");
    (void)w.path_string(slot.execution_checkout.string());
    w.key("state");
    write_state(w, slot.state);
    w.key("last_maintained");
    if (slot.last_maintained) w.string(*slot.last_maintained);
    else w.null();
    w.key("last_outcome");
    if (slot.last_outcome) pool::write_maintenance_outcome(*slot.last_outcome, w);
    else w.null();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // finish() consumes the writer, so it must come after the last end_object. Its error is checked
  // before the text is used.
  auto text = std::move(w).finish();
  if (!text.ok()) return json_result_error(text.error());
  return std::move(text).value();
}

}  // namespace

HandlerResult pool_status(const cli::PoolStatusArgs& args) {
  KORVEL_TRY_ASSIGN(pool::PoolStatus status, pool::pool_status(args.repo));
  if (args.json) {
    // The document is complete before write_json is called, so a failure here prints no partial
    // JSON.
    KORVEL_TRY_ASSIGN(std::string document, json_answer(status));
    pool_answers::write_json(document);
  } else {
    write_prose(status);
  }
  // The exit code says only that the status could be answered. Broken slots or unreadable
  // maintenance still give 0 and must be read from the output.
  return ExitByte{0};
}

}  // namespace korvel::app
