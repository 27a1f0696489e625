#pragma once
// Linked worktrees and shared clones.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace korvel::git {

struct WorktreeEntry {
  std::filesystem::path path;
  std::optional<std::string> branch;
  friend bool operator==(const WorktreeEntry&, const WorktreeEntry&) = default;
};

struct OriginRefresh {
  enum class Kind { Level, FastForwarded, Diverged } kind = Kind::Level;
  std::string local, origin;  // for Diverged
};

Result<std::vector<WorktreeEntry>> list_worktrees(const std::filesystem::path& dir);
// The worktree's own git directory: ".git" itself, or where its ".git" file points; nothing
// when neither can be read.
std::optional<std::filesystem::path> admin_dir_of(const std::filesystem::path& worktree);
// Whether the worktree holds the branch: has it checked out, is rebasing it, or is bisecting from
// it. A stopped rebase or a bisect detaches HEAD, so the listing alone does not name the branch.
bool worktree_holds_branch(const WorktreeEntry& worktree, const std::string& branch);
// The first worktree of the repository at dir that holds the branch, or none.
Result<std::optional<WorktreeEntry>> worktree_holding_branch(const std::filesystem::path& dir,
                                                             const std::string& branch);
// Reads `worktree list --porcelain -z` output.
std::vector<WorktreeEntry> parse_worktree_porcelain(std::string_view text);
Result<void> add_worktree(const std::filesystem::path& dir, const std::filesystem::path& path, const std::string& branch);
Result<void> add_worktree_detached(const std::filesystem::path& dir, const std::filesystem::path& path,
                                   const std::string& commit);
Result<void> remove_worktree(const std::filesystem::path& dir, const std::filesystem::path& path);
// A worktree whose adding was cut short: its git directory still holds the lock `git worktree
// add` keeps while it checks out ("initializing"), or no index at all.
bool is_half_made_worktree(const std::filesystem::path& worktree);
// The first path of a worktree that is not a copy of what its HEAD holds (a file that differs,
// or one HEAD does not have), asked of git against a scratch index so that nothing of the
// worktree is written; none when every file there reads as at HEAD (missing ones included). With
// no HEAD yet, any file but its `.git` link is such a path.
Result<std::optional<std::string>> path_not_from_head(const std::filesystem::path& worktree);
// Removes the worktree and what git keeps of it, locked or not.
Result<void> remove_worktree_even_locked(const std::filesystem::path& dir, const std::filesystem::path& path);
Result<void> prune_worktrees(const std::filesystem::path& dir);
Result<std::optional<std::filesystem::path>> configured_hooks_path(const std::filesystem::path& dir);
// The checkout's configured hooks path, else ".githooks" when the checkout holds a directory of
// that name, else none.
Result<std::optional<std::filesystem::path>> repository_hooks_dir(const std::filesystem::path& checkout);
// With `session_branch`, the clone is given only origin's copies of the base and of that branch
// (as `refresh_session_tracking` gives them); without it, the checkout's whole view of origin.
Result<OriginRefresh> clone_shared(const std::filesystem::path& checkout, const std::filesystem::path& target,
                                   const std::string& origin, const std::string& base_branch,
                                   const std::optional<std::string>& session_branch = std::nullopt);
// Points the clone's core.hooksPath at the hooks on the checkout's merge path (or clears it when
// there are none), so that what the clone runs is what the checkout's gate is reported to be.
Result<void> carry_merge_path_hooks(const std::filesystem::path& checkout, const std::filesystem::path& clone);
Result<OriginRefresh> refresh_origin_tracking(const std::filesystem::path& checkout, const std::filesystem::path& clone,
                                              const std::string& base_branch);
// The same for a session's clone, which is given only what its session reads of origin: the
// checkout's copies of the base and of the session's branch, each fetched only when it differs
// from the clone's. A checkout's other remote-tracking refs (thousands of pull-request heads, say)
// are neither listed nor written on every open; the clone's own fetch of origin keeps its view.
Result<OriginRefresh> refresh_session_tracking(const std::filesystem::path& checkout, const std::filesystem::path& clone,
                                               const std::string& base_branch, const std::string& session_branch);

}  // namespace korvel::git
