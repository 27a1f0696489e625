#pragma once
// The walk of `pool maintain`: the identities to visit, each one's maintenance declaration, one
// maintain run per pool at a time, the pool shrunk to its size, then each slot in turn.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands.hpp"
#include "error/error.hpp"
#include "pool/maintenance_slot.hpp"

namespace korvel::pool {

struct SlotMaintenance {
  std::uint32_t number = 0;
  SlotOutcome outcome;
  friend bool operator==(const SlotMaintenance&, const SlotMaintenance&) = default;
};

// What became of one identity's pool (JSON words "no-maintain-command", "maintenance-unreadable",
// "no-slots", "claimed", "slots").
struct NoMaintainCommand {
  friend bool operator==(const NoMaintainCommand&, const NoMaintainCommand&) = default;
};
struct MaintenanceUnreadable {
  std::string reason;
  friend bool operator==(const MaintenanceUnreadable&, const MaintenanceUnreadable&) = default;
};
struct NoSlots {
  friend bool operator==(const NoSlots&, const NoSlots&) = default;
};
struct PoolClaimed {
  std::optional<std::uint32_t> by_pid;
  friend bool operator==(const PoolClaimed&, const PoolClaimed&) = default;
};
struct SlotsMaintained {
  std::vector<SlotMaintenance> slots;
  friend bool operator==(const SlotsMaintained&, const SlotsMaintained&) = default;
};
using PoolMaintenance = std::variant<NoMaintainCommand, MaintenanceUnreadable, NoSlots, PoolClaimed, SlotsMaintained>;

struct MaintainEntry {
  std::string identity;
  PoolMaintenance outcome;
};

// The process id a held lock's file names ("pid=N", a leading "+" allowed), if any.
std::optional<std::uint32_t> lock_holder_pid(std::string_view lock_text);

// One entry per identity walked: the one `repo` names, else every registered checkout's
// identity in ascending key order.
Result<std::vector<MaintainEntry>> maintain_pool(const cli::PoolMaintainArgs& args);

}  // namespace korvel::pool
