/*
 * Asks the repository configuration for an identity's maintenance and passes the checkout test
 * along as a callback, so for_identity decides whether and when that test runs.
 */
#include "pool/maintenance_source.hpp"

#include "release/load_targets.hpp"

namespace korvel::pool {

std::variant<std::filesystem::path, std::string> checkout_at_base(
    const std::optional<std::filesystem::path>& checkout) {
  return release::script_probe_checkout(checkout);
}

repository_config::MaintenanceSource maintenance_source(const registry::ResolvedRepository& repository,
                                                        const workspaces::WorkspaceSettings& settings) {
  return repository_config::for_identity(repository, settings, checkout_at_base);
}

}  // namespace korvel::pool
