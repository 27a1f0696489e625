#pragma once
// An identity's pool as a whole: every slot with its judgement beside the identity's open
// sessions, the test that tells whether one slot may go without losing work, and the choice
// of surplus slots above a pool size.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "pool/slot_record.hpp"
#include "workspace/leftover_work.hpp"
#include "workspace/session_record.hpp"

namespace korvel::pool {

struct ListedSlot {
  std::filesystem::path directory;
  std::uint32_t number = 0;  // at least 1
  SlotInspection inspection;
};

struct PoolListing {
  std::filesystem::path directory;
  std::vector<ListedSlot> slots;               // ascending by number
  std::vector<workspace::Record> sessions;     // the identity's open sessions, in store order
};

// The slot number a pool entry's name stands for: decimal digits only, optionally after one
// leading "+", leading zeros allowed, 1 to 4294967295; anything else is no slot.
std::optional<std::uint32_t> slot_number_of(std::string_view name);

// Lists the pool directory (a missing one is an empty pool). Entries that are not slot
// directories (other names, files, symbolic links) are skipped. Fails with the session store's
// errors and "cannot read the pool at {path}: {error}".
Result<PoolListing> list_slots(std::string_view identity, const std::filesystem::path& pool_dir);

// Nothing when the slot may be removed, else why it stays. Never fails: doubt keeps the slot.
// The lender is the record's execution checkout, or `default_lender` for a slot without one.
std::optional<std::string> slot_keep_reason(const ListedSlot& slot, const std::filesystem::path& default_lender);

// A finding of the removal test in the words the pool's answers use; `lender` is the slot's.
std::string slot_work_text(const workspace::LeftoverWork& work, const std::filesystem::path& slot_dir,
                           const std::filesystem::path& lender);

// The slots that may go to bring the pool down to `pool_size`, highest number first.
std::vector<ListedSlot> surplus_slots(const std::vector<ListedSlot>& slots, std::uint32_t pool_size,
                                      const std::filesystem::path& default_lender);

}  // namespace korvel::pool
