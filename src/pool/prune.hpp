#pragma once
// `pool prune`: under the pool lock, every slot that is free and holds nothing its lender lacks
// is removed, whatever the pool size; every other slot stays, with the reason.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace korvel::pool {

struct KeptSlot {
  std::uint32_t number = 0;
  std::string reason;
  friend bool operator==(const KeptSlot&, const KeptSlot&) = default;
};

// A removal that could not finish: the slot left the pool, and `left` is what remains of it.
struct UnfinishedRemoval {
  std::optional<std::uint32_t> number;  // none for what an earlier run left
  std::filesystem::path left;
  std::string reason;
  friend bool operator==(const UnfinishedRemoval&, const UnfinishedRemoval&) = default;
};

struct PruneOutcome {
  std::vector<std::uint32_t> removed;      // in listing order
  std::vector<KeptSlot> kept;              // in listing order
  std::vector<UnfinishedRemoval> unfinished;
  friend bool operator==(const PruneOutcome&, const PruneOutcome&) = default;
};

// Fails only when the pool cannot be located, locked or listed; what was removed stays removed.
// What earlier removals left is deleted first.
Result<PruneOutcome> prune_pool(std::string_view repo);

}  // namespace korvel::pool
