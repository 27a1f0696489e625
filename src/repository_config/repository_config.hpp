#pragma once
// A repository's own korvel.toml: its schema version and its pool maintenance.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "workspaces/maintenance.hpp"

namespace korvel::repository_config {

// `path` is a checkout's directory or the korvel.toml itself.
Result<std::optional<workspaces::Maintenance>> read(const std::filesystem::path& path);
// `file_name` names the file in messages.
Result<std::optional<workspaces::Maintenance>> parse(std::string_view text, std::string_view file_name);

}  // namespace korvel::repository_config
