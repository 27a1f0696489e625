#pragma once
// Paths as cache keys: compared component by component (repeated or trailing separators and "."
// components do not matter, letter case does), never as raw text and never made canonical.

#include <filesystem>
#include <string>

namespace korvel::native_objects {

// The component-wise key of a path: its components without empty and "." ones, joined by "/".
std::string path_key(const std::filesystem::path& p);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace korvel::native_objects
