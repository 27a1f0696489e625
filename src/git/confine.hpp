#pragma once
// Keeps git inside the repositories korvel made under the home's workspaces: a worktree whose
// `.git` is gone must read as no repository, never as whatever repository encloses the home.

#include <filesystem>
#include <optional>
#include <string>

namespace korvel::git {

// The GIT_CEILING_DIRECTORIES value for a git run in `dir`, or nothing when `dir` is not under the
// home's workspaces (or the boundary cannot be written as a ceiling). The ceiling is the parent of
// the nearest directory at or above `dir`, inside workspaces, that holds a `.git`; without one it
// is the parent of `dir` itself, so git looks at `dir` and nowhere above it.
std::optional<std::string> confinement_ceiling(const std::filesystem::path& dir);

}  // namespace korvel::git
