#pragma once
// Removing a place (a run root, a pool slot) so that no pass ever judges half of one: the place is
// first taken out of its family whole, renamed beside itself to a name no place can have, and only
// then deleted. A deletion cut short (killed, or stopped by a file it cannot delete) leaves only
// such a name, which the next pass over the family deletes. Neither step reaches into another
// filesystem mounted below the place.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::workspace {

// The start of the name a place is given once it left its family: no place is named so.
inline constexpr std::string_view kRemovedPlacePrefix = ".removed-";

// Why a place was not removed, or not wholly.
struct PlaceRemovalFailure {
  std::string reason;  // for what is left, the error that stopped its deletion
  // Set when the place left its family but what is left of it, here, could not all be deleted.
  std::optional<std::filesystem::path> left;
  friend bool operator==(const PlaceRemovalFailure&, const PlaceRemovalFailure&) = default;
};

// Whether `path` is what a removal took out of its family: a directory under the removed name.
bool is_removed_place(const std::filesystem::path& path);

// Takes the directory `place` out of its family in one rename, then deletes it. Nothing, or why it
// stays whole ("it could not be removed: {error}", or the mount below it), or what is left of it.
// The caller holds whatever keeps others out of the place (its run lock).
std::optional<PlaceRemovalFailure> remove_place(const std::filesystem::path& place);

// Deletes one place a removal took out of its family and could not finish.
std::optional<PlaceRemovalFailure> finish_place_removal(const std::filesystem::path& left);

// Deletes again what removals left in `family`, the directory places lie in; what still stays.
std::vector<PlaceRemovalFailure> finish_place_removals(const std::filesystem::path& family);

// Removes a linked worktree of a clone the same way: the worktree is taken out whole first, then
// the clone's record of it (its git directory under the clone's `worktrees`), then both are
// deleted. A locked worktree is refused. Nothing, or why the worktree stays whole, or what is left.
std::optional<PlaceRemovalFailure> remove_linked_worktree(const std::filesystem::path& worktree);

// In a run root: finishes what removals cut short left there. The clone's record of a worktree
// taken out goes first (so that its clone never reads as keeping a worktree moved away), then
// what was taken out is deleted; what still stays, with why.
std::vector<PlaceRemovalFailure> finish_run_root_removals(const std::filesystem::path& run_root);

// The first mount point the system lists strictly below `dir` (a bind mount of the same
// filesystem shares its device, so devices alone do not tell).
std::optional<std::filesystem::path> mount_below(const std::filesystem::path& dir);

}  // namespace korvel::workspace
