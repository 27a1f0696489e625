#pragma once
// What an opening session is granted in its identity's pool: a warm slot or the overflow. The
// pool decides; an open is handed the pool's admission and holds what it grants.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "locks/locks.hpp"
#include "workspaces/workspace_settings.hpp"

namespace korvel::workspace {

// What a granted slot already holds.
enum class SlotReuse : std::uint8_t { Empty, CloneKept, CloneAndWorktreeKept };

// A granted slot; it owns the slot's run lock "run:{slot directory}", released when the lease goes.
struct SlotLease {
  std::filesystem::path directory;
  std::uint32_t number = 0;
  SlotReuse reuse = SlotReuse::Empty;
  locks::LockGuard run_lock;
};

struct SlotRequest {
  std::string identity;
  std::filesystem::path execution_checkout;
  workspaces::WorkspaceSettings settings;
  std::filesystem::path family_dir;
  std::optional<std::string> continued_branch;
  // Slots this open passed over: never granted to it again.
  std::vector<std::uint32_t> passed_over;
};

// A slot, or the overflow (no slot: a fresh run clone under runs/). Either way it owns the
// pool lock "pool:{pool directory}": keep it until the session record is stored, so no other
// acquisition counts slots or overflow sessions in between. Move-only.
struct PoolAdmission {
  std::optional<SlotLease> slot;
  locks::LockGuard pool_lock;
  bool is_overflow() const { return !slot.has_value(); }
};

// The admission of an open to its identity's pool; nothing when the identity keeps no pool.
using PoolAdmitter = std::function<Result<std::optional<PoolAdmission>>(const SlotRequest& request)>;

}  // namespace korvel::workspace
