#pragma once
// Whether a directory that git does not answer for as a work tree may still be a repository.

#include <filesystem>

namespace korvel::workspace {

// True when `dir/.git` exists (a directory, a file or a link) or cannot be examined: git's
// refusal then says the repository is damaged, not that there is nothing in it.
bool may_hold_a_repository(const std::filesystem::path& dir);

// True when `dir/.git` is a directory with no object store in it, as a clone cut short leaves it:
// such a repository holds no commit, whatever its refs name.
bool has_no_object_store(const std::filesystem::path& dir);

}  // namespace korvel::workspace
