#pragma once
// Helpers shared by the files of the recovery cache.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::recovery_cache::internal {
std::string sha256_hex(std::string_view bytes);
void clear_verdicts_and_listings();
// Compact JSON string with the shared writer's escapes.
void append_json_string(std::string& out, std::string_view s);
std::optional<std::filesystem::path> home_dir();
}  // namespace korvel::recovery_cache::internal
