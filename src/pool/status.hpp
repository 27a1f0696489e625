#pragma once
// `pool status`: one identity's slots with their judgement, the counts, and whether a new
// session of the identity could be placed now. A snapshot: no pool lock is taken.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "pool/slot_record.hpp"
#include "records/span.hpp"
#include "repository_config/repository_config.hpp"

namespace korvel::pool {

struct SlotStatus {
  std::uint32_t number = 0;
  std::filesystem::path path;
  std::filesystem::path execution_checkout;  // empty without a record
  SlotCondition state;
  std::optional<std::string> last_maintained;
  std::optional<MaintenanceOutcome> last_outcome;
};

struct PoolStatus {
  std::string identity;
  std::uint32_t pool = 0;
  std::uint32_t created = 0;
  std::uint32_t idle = 0;
  std::uint32_t in_use = 0;
  std::uint32_t maintaining = 0;
  records::Bound overflow;
  std::uint32_t overflow_in_use = 0;
  records::Bound admits;
  bool admitted = false;
  std::vector<SlotStatus> slots;
  repository_config::MaintenanceSource maintenance;
};

// The capacity figures of a status, from its counts.
struct Capacity {
  std::uint32_t pool = 0;
  std::uint32_t created = 0;
  std::uint32_t idle_or_broken = 0;  // B
  std::uint32_t surplus = 0;         // S
  records::Bound overflow;
  std::uint32_t overflow_in_use = 0;
  bool some_free_slot_fits = false;  // an idle or broken slot this checkout could be given
};
records::Bound admits_of(const Capacity& c);
bool admitted_of(const Capacity& c);

// Fails only when the pool cannot be located or listed.
Result<PoolStatus> pool_status(std::string_view repo);

}  // namespace korvel::pool
