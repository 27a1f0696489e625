#pragma once
// The per-user home directory and atomic writes of the state files kept under it.

#include <filesystem>
#include <string_view>

#include "error/error.hpp"

namespace korvel::home_files {

// KORVEL_HOME when set and not empty (used as written), else ".korvel" under the user
// profile directory.
Result<std::filesystem::path> home_dir();
// The home directory's "workspaces".
Result<std::filesystem::path> workspaces_dir();
// Creates the directory and its missing parents; an existing directory is success.
Result<void> create_dir_all(const std::filesystem::path& dir);
// "~/rest" becomes the user profile directory joined with "rest"; anything else is unchanged.
std::filesystem::path expand_tilde(std::string_view text);
// Replaces the target in one step with exactly these bytes: written to a dot-named
// sibling, flushed to disk, then renamed over the target. A reader, or a writer killed
// half-way, sees the old content or the new, never a mixture.
Result<void> write_atomically(const std::filesystem::path& target, std::string_view bytes);

// The temporary sibling's name for a target: ".{file name}.{unique suffix}".
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

}  // namespace korvel::home_files
