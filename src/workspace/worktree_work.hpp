#pragma once
// Work a session place holds that no branch listing shows: a worktree's uncommitted files and
// commits on its detached HEAD, and repositories nested in it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "workspace/leftover_work.hpp"

namespace korvel::workspace {

// Nothing when deleting the worktree loses no work (it is missing or empty, or clean and standing
// on nothing only it holds), else why it stays. Never fails: doubt keeps the worktree.
// `lender` is the checkout its detached commits may already be found in.
std::optional<std::string> worktree_keep_reason(const std::filesystem::path& worktree,
                                                const std::filesystem::path& lender);

// The directories below the worktree that are repositories of their own (a `.git` of their own,
// or a git directory; not a submodule's checkout, whose store lives in the worktree's git
// directory), or, in `stop`, why the walk could not tell (another filesystem mounted below).
struct NestedRepositories {
  std::vector<std::filesystem::path> repositories;
  std::optional<LeftoverWork> stop;
};
NestedRepositories nested_repositories(const std::filesystem::path& worktree);

// Why `worktree` is not the linked worktree of `clone` (its `.git` a directory of its own, or
// leading to a git directory the clone does not keep for it), or nothing when it is one or has
// no `.git` at all. Read in-process.
std::optional<std::string> foreign_worktree(const std::filesystem::path& clone, const std::filesystem::path& worktree);

}  // namespace korvel::workspace
