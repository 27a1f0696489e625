#pragma once
// The start point of a base in a repository: what a fresh branch is cut from, what a continued
// branch is merged with and what a returned slot worktree is reset to.

#include <filesystem>
#include <string>

namespace korvel::workspace {

// "origin/{base}" when the repository has refs/remotes/origin/{base}, else the base itself (a
// reference that cannot be asked about counts as absent).
std::string start_point(const std::filesystem::path& repository, const std::string& base);

}  // namespace korvel::workspace
