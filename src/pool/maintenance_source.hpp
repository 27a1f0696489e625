#pragma once
// Where one registered repository's pool maintenance comes from, as pool status and
// pool maintain ask it: read from its publication checkout only while that checkout is at
// its base branch.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "registry/repository_resolve.hpp"
#include "repository_config/repository_config.hpp"
#include "workspaces/workspace_settings.hpp"

namespace korvel::pool {

// The checkout back when it has its origin's default branch checked out, else why not.
std::variant<std::filesystem::path, std::string> checkout_at_base(
    const std::optional<std::filesystem::path>& checkout);

// `repository_config::for_identity` with the checkout check above; never fails.
repository_config::MaintenanceSource maintenance_source(const registry::ResolvedRepository& repository,
                                                        const workspaces::WorkspaceSettings& settings);

}  // namespace korvel::pool
