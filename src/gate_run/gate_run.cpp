/*
 * Turns the outcome of a gate into a journal event, and makes foreign text fit to show in
 * messages. record_pre_push_gate builds a GateRun and hands it to record_gate_run, which takes the
 * attempt from the stream handle, picks phase and outcome, and passes the payload to the stream
 * layer. The attempt is worked out from the journal file once and then kept in the handle, so runs
 * recorded through one handle share a number. The printable-text functions stand apart and touch
 * no stream.
 */
#include "gate_run/gate_run.hpp"

#include <cmath>
#include <iterator>
#include <sstream>

#include <unicode/uchar.h>

#include "git/hooks.hpp"
#include "git/runner.hpp"
#include "ids/ids.hpp"
#include "journal/journal_record.hpp"
#include "platform/read_file.hpp"
#include "registry/repository_resolve.hpp"
#include "stream/reader.hpp"
#include "utf8/utf8.hpp"

namespace korvel::gate_run {

namespace {

using records::Value;

Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

// Floors, also for times before the epoch; the stamps and the seconds figure both go through here,
// so they rest on the same rounded moments.
std::chrono::sys_time<std::chrono::milliseconds> millis(Clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

std::string stamp(Clock::time_point t) {
  return ids::timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(millis(t)));
}

journal::EventOutcome outcome_of(GateVerdict verdict) {
  switch (verdict) {
    case GateVerdict::Passed: return journal::EventOutcome::passed();
    case GateVerdict::PassedWithSkipped: return journal::EventOutcome::passed_with_skipped();
    case GateVerdict::Failed: return journal::EventOutcome::failed();
    case GateVerdict::NoVerdict: return journal::EventOutcome::no_verdict();
  }
  // Reached only by a value that is none of the enumerators; it counts as failed, never as a pass.
  return journal::EventOutcome::failed();
}

// The highest gate attempt recorded in a journal file; 0 when it cannot be read.
std::uint64_t highest_recorded_attempt(const std::filesystem::path& path) {
  platform::FileRead file = platform::read_file(path, platform::file_kinds::kJournal);
  // One invalid byte anywhere makes the whole file count as holding no attempts, and gate_attempt
  // then starts at 1.
  if (!file.ok() || !utf8::valid(file.text)) return 0;
  const std::string& text = file.text;
  std::uint64_t highest = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines that are no gate-run event yield nothing and are passed over. The maximum is kept, not
    // the last value, so line order does not matter: 1, 3, 2 gives 3.
    if (auto attempt = recorded_gate_attempt(line)) highest = std::max(highest, *attempt);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return highest;
}

}  // namespace

std::string_view gate_word(Gate gate) { return gate == Gate::PrePush ? "pre-push" : "required-checks"; }

std::string_view verdict_word(GateVerdict verdict) {
  switch (verdict) {
    case GateVerdict::Passed: return "passed";
    case GateVerdict::PassedWithSkipped: return "passed-with-skipped";
    case GateVerdict::Failed: return "failed";
    case GateVerdict::NoVerdict: return "no-verdict";
  }
  return "failed";
}

Value gate_run_payload(const GateRun& run, std::uint64_t attempt) {
  Value payload = Value::object();
  payload.set("gate", Value(gate_word(run.gate)));
  payload.set("attempt", Value(static_cast<unsigned long long>(attempt)));
  payload.set("started_at", Value(stamp(run.started)));
  payload.set("ended_at", Value(stamp(run.ended)));
  // Uses the floored ends so that the figure equals the difference of the two stamps: 10.0009 s to
  // 11.0001 s gives 1.0, not 0.9992. It is negative when the system clock was set back during the
  // run.
  const double seconds = static_cast<double>((millis(run.ended) - millis(run.started)).count()) / 1000.0;
  payload.set("seconds", std::isfinite(seconds) ? Value(seconds) : Value(nullptr));
  payload.set("verdict", Value(verdict_word(run.verdict)));
  Value checks = Value::array();
  for (const auto& c : run.checks) {
    Value entry = Value::object();
    entry.set("name", Value(c.name));
    entry.set("required", Value(true));
    entry.set("started_at", optional_text(c.started_at));
    entry.set("completed_at", optional_text(c.completed_at));
    entry.set("conclusion", optional_text(c.conclusion));
    checks.push(std::move(entry));
  }
  payload.set("checks", std::move(checks));
  return payload;
}

std::optional<std::uint64_t> recorded_gate_attempt(std::string_view line) {
  auto envelope = journal::read_record(line);
  if (!envelope.ok()) return std::nullopt;
  stream::StreamEvent event = stream::decode_event(std::move(envelope).value());
  if (event.kind != journal::EventKind::GateRun) return std::nullopt;
  const Value* attempt = event.envelope.payload.find("attempt");
  // An attempt of 2^32 or more is treated like a missing one, so the cast below cannot truncate
  // and the + 1 in gate_attempt cannot overflow.
  if (!attempt || !attempt->is_uint() || attempt->as_uint() >= (records::u128(1) << 32)) return std::nullopt;
  return static_cast<std::uint64_t>(attempt->as_uint());
}

std::uint64_t gate_attempt(stream::EventStream& stream) {
  // A journal whose highest attempt is 4 gives 5; later calls return the kept 5 without reading
  // the file again, even after this handle's own events were appended.
  if (!stream.gate_attempt) stream.gate_attempt = highest_recorded_attempt(stream.path) + 1;
  return *stream.gate_attempt;
}

void record_gate_run(stream::EventStream& stream, const GateRun& run) {
  const std::uint64_t attempt = gate_attempt(stream);
  const records::Phase phase = run.gate == Gate::PrePush ? records::Phase::Integrate : records::Phase::Review;
  stream::record_operation_event(stream, journal::EventKind::GateRun, phase, gate_run_payload(run, attempt), {},
                                 outcome_of(run.verdict));
}

void record_pre_push_gate(stream::EventStream& stream, bool record, Clock::time_point started, Clock::time_point ended,
                          bool succeeded) {
  if (!record) return;
  record_gate_run(stream, GateRun{Gate::PrePush, started, ended, succeeded ? GateVerdict::Passed : GateVerdict::Failed, {}});
}

bool has_pre_push_hook(const std::filesystem::path& checkout) {
  auto hook = git::merge_path_hook(checkout, "pre-push");
  // A failed lookup and an absent hook both answer false.
  return hook.ok() && hook->has_value();
}

Value landing_payload(Value payload, std::optional<Clock::time_point> moment, std::string_view commit) {
  payload.set("landed_at", moment ? Value(stamp(*moment)) : Value(nullptr));
  payload.set("landing", Value(commit));
  return payload;
}

std::string escape_unprintable(char32_t c) {
  std::string out;
  if (c == '\t' || c == '\n') {
    out.push_back(static_cast<char>(c));
    return out;
  }
  // Format characters include the bidirectional controls and zero-width joiners, which are
  // invisible yet change how the text around them reads.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR) {
    std::ostringstream hex;
    hex << std::hex;
    hex.width(4);
    hex.fill('0');
    hex << static_cast<std::uint32_t>(c);
    return "\\u{" + hex.str() + "}";
  }
  utf8::append(out, c);
  return out;
}

std::string printable_output(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out.push_back('\n');
      i += 2;
      continue;
    }
    // The loop relies on utf8::next to move i past the character it returns; nothing else advances
    // i on this path.
    out += escape_unprintable(utf8::next(text, i));
  }
  return out;
}

}  // namespace korvel::gate_run
