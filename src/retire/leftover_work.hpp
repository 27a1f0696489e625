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

// What a clone may give up with it.
struct CloneScope {
  // Commits whose history may go (the judged tip, the base tip); those the clone lacks are passed over.
  std::vector<std::string> safe;
  // The local branches are judged by the caller (the sweep's examination): only what lies outside
  // them (detached HEADs, tags, other refs) is counted here.
  bool branches_judged_elsewhere = false;
  // Paths in a working tree given up by configuration (the workspaces file's delete entries).
  std::vector<std::string> given_up;
  // Fetch the origin first, so that branches it deleted vouch for nothing.
  bool fetch = true;
};

// Nothing when the clone holds nothing beyond what may go with it, else why it stays: every
// worktree (the clone's own directory included) clean of changes, untracked and ignored files
// and stopped operations, no stash, and every HEAD and ref carried by the origin's branches or a
// safe commit. A question git cannot answer keeps it.
std::optional<std::string> clone_keep_reason(const std::filesystem::path& clone, const CloneScope& scope);

// Nothing when removing the run root loses no work, else why it stays: its clone by
// `clone_keep_reason`, and no other repository beside it that the clone does not list.
std::optional<std::string> run_root_keep_reason(const std::filesystem::path& run_root,
                                                const std::vector<std::string>& safe,
                                                const std::vector<std::string>& given_up = {});

// Nothing when the slot's worktree may be detached and cleaned, else why it stays.
std::optional<std::string> slot_keep_reason(const std::filesystem::path& slot_dir, const std::vector<std::string>& safe);

// The operation a worktree is in the middle of ("a merge", "a rebase", ...), or none.
std::optional<std::string> operation_in_progress(const std::filesystem::path& worktree, std::string& failure);

}  // namespace korvel::retire
