#include "pool/prune.hpp"

#include <sys/stat.h>

#include "locks/locks.hpp"
#include "pool/acquire.hpp"
#include "pool/listing.hpp"

namespace korvel::pool {

Result<PruneOutcome> prune_pool(std::string_view repo) {
  cli::SessionOpenArgs args;
  args.repo = std::string(repo);
  KORVEL_TRY_ASSIGN(PoolLocation located, locate_pool(args));
  const std::filesystem::path pool_dir = pool_directory(located.family_dir);
  PruneOutcome outcome;
  // Nothing is deleted through a link, and a pool that is not there needs no lock.
  struct stat st {};
  if (::lstat(pool_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return outcome;

  KORVEL_TRY_ASSIGN(locks::LockGuard pool_lock, locks::acquire(pool_lock_name(pool_dir)));
  for (auto& stays : delete_removal_leftovers(pool_dir))
    outcome.unfinished.push_back(UnfinishedRemoval{std::nullopt, std::move(*stays.left), std::move(stays.reason)});
  KORVEL_TRY_ASSIGN(PoolListing listing, list_slots(located.repository.identity, pool_dir));
  for (const auto& slot : listing.slots) {
    // The removal test keeps a slot a session or a maintenance run holds, and one whose clone
    // or worktree holds work, or cannot be asked.
    if (auto reason = slot_keep_reason(slot, located.execution_checkout)) {
      outcome.kept.push_back(KeptSlot{slot.number, std::move(*reason)});
      continue;
    }
    if (auto failure = remove_slot(slot.directory)) {
      if (failure->left)
        outcome.unfinished.push_back(UnfinishedRemoval{slot.number, std::move(*failure->left), std::move(failure->reason)});
      else
        outcome.kept.push_back(KeptSlot{slot.number, std::move(failure->reason)});
      continue;
    }
    outcome.removed.push_back(slot.number);
  }
  return outcome;
}

}  // namespace korvel::pool
