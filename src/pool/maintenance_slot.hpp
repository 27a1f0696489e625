#pragma once
// Maintaining one idle pool slot: claim it under the pool lock, run the declared command in its
// worktree under the slot's run lock, keep what the command wrote, record how it ended.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/error.hpp"
#include "pool/slot_record.hpp"
#include "records/span.hpp"
#include "workspaces/maintenance.hpp"

namespace korvel::pool {

struct DiskUsage {
  std::uint64_t before_bytes = 0;
  std::uint64_t after_bytes = 0;
  friend bool operator==(const DiskUsage&, const DiskUsage&) = default;
};

// What became of one slot (JSON words "ran", "not-due", "in-use", "unavailable", "broken").
struct SlotRan {
  MaintenanceOutcome outcome;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> log;  // artifact id
  std::optional<DiskUsage> disk;
  friend bool operator==(const SlotRan&, const SlotRan&) = default;
};
struct SlotNotDue {
  std::string last_maintained;
  friend bool operator==(const SlotNotDue&, const SlotNotDue&) = default;
};
struct SlotHeldBySession {
  std::string session;
  friend bool operator==(const SlotHeldBySession&, const SlotHeldBySession&) = default;
};
struct SlotUnavailable {
  std::string holder;
  friend bool operator==(const SlotUnavailable&, const SlotUnavailable&) = default;
};
struct SlotNotUsable {
  std::string reason;
  friend bool operator==(const SlotNotUsable&, const SlotNotUsable&) = default;
};
using SlotOutcome = std::variant<SlotRan, SlotNotDue, SlotHeldBySession, SlotUnavailable, SlotNotUsable>;

// Maintains slot `number` of the pool at `pool_dir`. `resolving_seconds` only goes into the
// telemetry. Outcomes are answers; errors are the failures that stop a whole maintenance walk.
Result<SlotOutcome> maintain_slot(std::string_view identity, const std::filesystem::path& pool_dir,
                                  std::uint32_t number, const workspaces::Maintenance& maintenance,
                                  const std::optional<records::Span>& older_than, double resolving_seconds);

}  // namespace korvel::pool
