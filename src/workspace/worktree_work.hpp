#pragma once
// Work a session place holds that no branch listing shows: a worktree's uncommitted files and
// commits on its detached HEAD, and repositories nested in it.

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

// The directories below the worktree that are repositories of their own (a `.git` directory of
// their own), in walk order; links are not followed and a nested repository is not looked into.
std::vector<std::filesystem::path> nested_repositories(const std::filesystem::path& worktree);

}  // namespace korvel::workspace
