#pragma once
// Work a session place holds that no branch listing shows: a worktree's uncommitted files and
// commits on its detached HEAD, and stashes in its clone.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel::workspace {

// Nothing when deleting the worktree loses no work (it is missing or empty, or clean and standing
// on nothing only it holds), else why it stays. Never fails: doubt keeps the worktree.
// `lender` is the checkout its detached commits may already be found in.
std::optional<std::string> worktree_keep_reason(const std::filesystem::path& worktree,
                                                const std::filesystem::path& lender);

// Whether a worktree git answers for holds uncommitted changes (or cannot say) or stands on
// commits no branch carries that `lender` lacks.
bool worktree_holds_work(const std::filesystem::path& worktree, const std::filesystem::path& lender);

// The directories below the worktree that are repositories of their own (a `.git` directory of
// their own), in walk order; links are not followed and a nested repository is not looked into.
std::vector<std::filesystem::path> nested_repositories(const std::filesystem::path& worktree);

// The stash entries of the clone (refs/stash and its log) that `checkout` does not hold.
std::vector<std::string> stashes_not_held_by(const std::filesystem::path& clone, const std::filesystem::path& checkout);

}  // namespace korvel::workspace
