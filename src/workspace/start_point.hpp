#pragma once
// The start point of a base in a repository: what a fresh branch is cut from, what a continued
// branch is merged with and what a returned slot worktree is reset to.

#include <filesystem>
#include <string>

namespace korvel::workspace {

// "refs/remotes/origin/{base}" when the repository has it, else "refs/heads/{base}" (a reference
// that cannot be asked about counts as absent); full, so that no tag or local branch called
// "origin/{base}" stands in for it. `git::shown_ref_name` gives the name people read.
std::string start_point(const std::filesystem::path& repository, const std::string& base);

}  // namespace korvel::workspace
