#pragma once
// Gate runs: one journaled answer per gate (the repository's pre-push hook, the host's required
// checks) in one publication attempt, with how long it took and which checks counted; and the
// printable form in which other programs' output is quoted inside messages.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json.hpp"
#include "stream/stream.hpp"

namespace korvel::gate_run {

using Clock = std::chrono::system_clock;

enum class Gate : std::uint8_t { PrePush, RequiredChecks };
enum class GateVerdict : std::uint8_t { Passed, PassedWithSkipped, Failed, NoVerdict };

// "pre-push" or "required-checks".
std::string_view gate_word(Gate gate);
// "passed", "passed-with-skipped", "failed" or "no-verdict".
std::string_view verdict_word(GateVerdict verdict);

// One required check as it counted: the chosen run's values as the host gave them.
struct GateCheck {
  std::string name;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> conclusion;
};

struct GateRun {
  Gate gate = Gate::PrePush;
  Clock::time_point started;
  Clock::time_point ended;
  GateVerdict verdict = GateVerdict::Passed;
  std::vector<GateCheck> checks;  // required checks only
};

// The payload {gate, attempt, started_at, ended_at, seconds, verdict, checks}.
records::Value gate_run_payload(const GateRun& run, std::uint64_t attempt);

// The attempt of the gate-run event on one journal line, or none.
std::optional<std::uint64_t> recorded_gate_attempt(std::string_view line);
// The handle's attempt; else one above the highest in its journal file, kept in the handle.
std::uint64_t gate_attempt(stream::EventStream& stream);

// Appends the gate-run event: phase integrate for the pre-push gate, review for the checks.
void record_gate_run(stream::EventStream& stream, const GateRun& run);
// Records the pre-push gate (passed or failed, no checks) when `record`; else nothing.
void record_pre_push_gate(stream::EventStream& stream, bool record, Clock::time_point started,
                          Clock::time_point ended, bool succeeded);

// Whether the checkout's hooks directory (as git reports it) holds a pre-push hook git would
// run: a regular file this platform lets git execute. A hook git skips gates nothing.
bool has_pre_push_hook(const std::filesystem::path& checkout);

// The payload with `landed_at` (RFC 3339 UTC milliseconds, or null) and `landing` added.
records::Value landing_payload(records::Value payload, std::optional<Clock::time_point> moment,
                               std::string_view commit);

// One character as it may be shown: tab and line feed as themselves; C0, DEL, C1 and format
// characters as "\u{hhhh}"; anything else as itself.
std::string escape_unprintable(char32_t c);
// The text with CR LF turned into LF and every character passed through escape_unprintable.
std::string printable_output(std::string_view text);

}  // namespace korvel::gate_run
