#pragma once
// Questions about a checkout's index.

#include <filesystem>

#include "error/error.hpp"

namespace korvel::git {

// Whether the index holds anything to commit against HEAD (`diff --cached --quiet`). Only what is
// staged counts: untracked files and unstaged edits are not in it.
Result<bool> has_staged_changes(const std::filesystem::path& dir);

}  // namespace korvel::git
