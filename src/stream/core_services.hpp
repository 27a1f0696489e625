#pragma once
// The few core services the stream module needs (home directory, identifiers). Kept behind this
// one header so the module has a single seam onto the core library.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace korvel::stream::core {

Result<std::filesystem::path> home_dir();
bool is_safe_component(std::string_view text);
std::string short_id(std::string_view text);
std::string unique_suffix();

}  // namespace korvel::stream::core
