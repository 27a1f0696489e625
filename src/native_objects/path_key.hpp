#pragma once
// Paths as cache keys: compared component by component (repeated or trailing separators and "."
// components do not matter, letter case does), never as raw text and never made canonical.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::native_objects {

// The component-wise key of a path: its components without empty and "." ones, joined by "/".
std::string path_key(const std::filesystem::path& p);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// The key of a repository path with an optional extra object store.
std::string store_key_text(const std::filesystem::path& repo, const std::optional<std::filesystem::path>& extra);
// One object store named the way git reads GIT_ALTERNATE_OBJECT_DIRECTORIES without quoting:
// absolute, no newline, double quote or list separator.
bool plain_store_path(std::string_view value);

}  // namespace korvel::native_objects
