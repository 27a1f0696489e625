#pragma once
// Places for sessions in an identity's pool: a warm slot (idle, rebuilt from broken, or newly
// cut), the overflow (a fresh run clone), or the pool-exhausted refusal. Also the pool's small
// shared operations: removing one slot, whether a worktree is parked, locating a pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "error/error.hpp"
#include "locks/locks.hpp"
#include "pool/listing.hpp"
#include "registry/repository_resolve.hpp"
#include "workspace/place_removal.hpp"
#include "workspace/slot_admission.hpp"
#include "workspaces/workspace_settings.hpp"

namespace korvel::pool {

struct PoolLocation {
  registry::ResolvedRepository repository;
  std::filesystem::path execution_checkout;
  workspaces::WorkspaceSettings settings;
  std::filesystem::path family_dir;
};

// `<family>/pool`.
std::filesystem::path pool_directory(const std::filesystem::path& family_dir);
// The name of the pool lock and of a slot's (or run root's) run lock.
std::string pool_lock_name(const std::filesystem::path& pool_dir);
std::string run_lock_name(const std::filesystem::path& run_root);

// Decides under the pool lock: an idle slot bound to the request's checkout, a broken one
// rebuilt, a new one cut, the overflow, or the refusal of kind pool exhausted.
Result<workspace::PoolAdmission> acquire_slot(const workspace::SlotRequest& request);
// The admission an open asks for: acquire_slot when the settings want a pool or the family
// already keeps one; nothing otherwise.
Result<std::optional<workspace::PoolAdmission>> admit_to_pool(const workspace::SlotRequest& request);
// Cuts a new slot with the lowest free number.
Result<workspace::SlotLease> cut_slot(const PoolListing& listing, const workspace::SlotRequest& request);
// Takes over and rebuilds one broken slot bound to the request's checkout; nothing when none is free.
Result<std::optional<workspace::SlotLease>> reclaim_broken_slot(const PoolListing& listing,
                                                               const workspace::SlotRequest& request);
// Removes surplus slots above the configured size and drops them from the listing; never fails.
void trim_pool(PoolListing& listing, std::uint32_t configured_pool, const std::filesystem::path& execution_checkout);
// Why a slot was not removed, or not wholly.
using SlotRemovalFailure = workspace::PlaceRemovalFailure;
// Removes a slot under its run lock: it is first taken out of the pool in one step (renamed to a
// leftover name beside it), so that a deletion stopped half-way leaves no slot without its record.
// Nothing, or why it stays whole ("a command is working in it right now", "it could not be
// removed: {error}", or the lock attempt's error text), or what is left of it.
std::optional<SlotRemovalFailure> remove_slot(const std::filesystem::path& slot_dir);
// Deletes again what earlier removals left in the pool directory; what still stays, with why.
std::vector<SlotRemovalFailure> delete_removal_leftovers(const std::filesystem::path& pool_dir);
// True when the worktree is on a detached head and clean; any git failure gives false.
bool worktree_is_parked(const std::filesystem::path& worktree);
// The repository, execution checkout, settings and family directory of a session open's
// arguments (`pool status` and `pool prune` set only the repository).
Result<PoolLocation> locate_pool(const cli::SessionOpenArgs& args);

}  // namespace korvel::pool
