#pragma once
// A warm pool slot: its record `slot.json` and the judgement of one slot from that record, its
// clone and worktree, and the sessions that may be working in it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "records/json.hpp"
#include "workspace/session_record.hpp"

namespace korvel::pool {

// The one record format this build writes and reads.
inline constexpr std::uint32_t kSlotRecordVersion = 1;

// A maintenance run that works in a slot: the process and the time it claimed the slot.
struct Claim {
  std::uint32_t pid = 0;
  std::uint64_t started = 0;  // the process's start time; never 0
  std::string since;          // timestamp
  friend bool operator==(const Claim&, const Claim&) = default;
};

// How the last maintenance run ended: succeeded, failed (with its exit code when it had one),
// or timed out.
struct MaintenanceOutcome {
  enum class Kind : std::uint8_t { Succeeded, Failed, TimedOut };
  Kind kind = Kind::Succeeded;
  std::optional<std::int32_t> exit;  // only for Failed

  static MaintenanceOutcome succeeded() { return {Kind::Succeeded, std::nullopt}; }
  static MaintenanceOutcome failed(std::optional<std::int32_t> exit) { return {Kind::Failed, exit}; }
  static MaintenanceOutcome timed_out() { return {Kind::TimedOut, std::nullopt}; }
  friend bool operator==(const MaintenanceOutcome&, const MaintenanceOutcome&) = default;
};

struct SlotRecord {
  std::uint32_t version = kSlotRecordVersion;
  std::uint32_t number = 0;
  std::string identity;
  std::filesystem::path execution_checkout;
  std::string created;  // timestamp
  std::optional<Claim> maintaining;
  std::optional<std::string> last_maintained;  // timestamp
  std::optional<MaintenanceOutcome> last_outcome;
  friend bool operator==(const SlotRecord&, const SlotRecord&) = default;
};

// The judgement of one slot.
struct SlotIdle {
  friend bool operator==(const SlotIdle&, const SlotIdle&) = default;
};
struct SlotInUse {
  std::string token;
  friend bool operator==(const SlotInUse&, const SlotInUse&) = default;
};
struct SlotMaintaining {
  std::string since;
  std::uint32_t pid = 0;
  friend bool operator==(const SlotMaintaining&, const SlotMaintaining&) = default;
};
struct SlotBroken {
  std::string reason;
  friend bool operator==(const SlotBroken&, const SlotBroken&) = default;
};
using SlotCondition = std::variant<SlotIdle, SlotInUse, SlotMaintaining, SlotBroken>;

inline bool is_idle(const SlotCondition& c) { return std::holds_alternative<SlotIdle>(c); }
inline bool is_in_use(const SlotCondition& c) { return std::holds_alternative<SlotInUse>(c); }
inline bool is_maintaining(const SlotCondition& c) { return std::holds_alternative<SlotMaintaining>(c); }
inline bool is_broken(const SlotCondition& c) { return std::holds_alternative<SlotBroken>(c); }

// One slot as inspected. Idle and maintaining slots always carry their record; a slot in use
// carries it when it could be read and matched (a session's hold is judged before the record,
// so a session's slot is never taken for broken); a broken slot carries it when only a
// directory was at fault.
struct SlotInspection {
  std::optional<SlotRecord> record;
  SlotCondition condition;
  friend bool operator==(const SlotInspection&, const SlotInspection&) = default;
};

// `slot.json` in a slot directory.
std::filesystem::path slot_record_path(const std::filesystem::path& slot_dir);

// A fresh record cut now: version 1, no maintenance history.
SlotRecord new_slot_record(std::uint32_t number, std::string identity, std::filesystem::path execution_checkout);

// The file's text: pretty JSON, all eight keys in order, one line feed at the end. Fails with
// "path contains invalid UTF-8 characters" for an execution checkout that is not text.
records::JsonResult<std::string> slot_record_text(const SlotRecord& record);
// Reads a record from text (keys in any order, unknown keys ignored, a repeated key refused);
// errors carry the reader's position.
records::JsonResult<SlotRecord> parse_slot_record(std::string_view text);

// Writes `slot.json` of the slot directory whole and atomically (creating the directory).
// Failures: "cannot serialize {path}: path contains invalid UTF-8 characters", or those of the
// atomic write; the old file is untouched on failure.
Result<void> write_slot_record(const std::filesystem::path& slot_dir, const SlotRecord& record);

// Reads and judges one slot; never fails (every problem is a broken condition). Only `run_root`
// and `token` of the given session records are read. A maintenance claim whose process is gone
// is cleared in `slot.json` without a lock (the file is replaced whole, so a lost clearing is
// simply redone by the next inspection).
SlotInspection inspect_slot(const std::filesystem::path& slot_dir, std::uint32_t expected_number,
                            std::string_view identity, const std::vector<workspace::Record>& sessions);

// "succeeded", "timed-out", or {"failed":{"exit":N}} (N null without an exit code).
void write_maintenance_outcome(const MaintenanceOutcome& outcome, records::JsonWriter& writer);

}  // namespace korvel::pool
