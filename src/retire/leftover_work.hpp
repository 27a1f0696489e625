#pragma once
// What git can tell about a run root or a pool slot before finishing a retirement removes or
// returns it: uncommitted changes in a worktree, an operation in progress, a stash, commits that
// neither the origin, the base nor the retired tip carries. A question git cannot answer about a
// repository that exists keeps the place.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel::retire {

// Nothing when removing the run root loses no work, else why it stays. `safe` lists commits whose
// history may go (the judged tip, the base tip); those the repository lacks are passed over.
std::optional<std::string> run_root_keep_reason(const std::filesystem::path& run_root,
                                                const std::vector<std::string>& safe);

// Nothing when the slot's worktree may be detached and cleaned, else why it stays.
std::optional<std::string> slot_keep_reason(const std::filesystem::path& slot_dir, const std::vector<std::string>& safe);

// The operation a worktree is in the middle of ("a merge", "a rebase", ...), or none.
std::optional<std::string> operation_in_progress(const std::filesystem::path& worktree, std::string& failure);

}  // namespace korvel::retire
