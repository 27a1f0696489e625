/*
 * Builds the directory and lock names that pool code shares, and gathers what a command needs to
 * know about one repository's pool. locate_pool goes from registry to repository, checkout,
 * settings and family directory, and stops at the first failure.
 */
#include "pool/acquire.hpp"
#include "registry/store.hpp"
#include "workspace/places.hpp"
#include "workspace/run_roots.hpp"

namespace fs = std::filesystem;

namespace korvel::pool {

fs::path pool_directory(const fs::path& family_dir) { return family_dir / "pool"; }

// The path's text is part of the name, so two callers meet on one lock only if they spell the
// directory alike.
std::string pool_lock_name(const fs::path& pool_dir) { return "pool:" + pool_dir.string(); }

std::string run_lock_name(const fs::path& run_root) { return "run:" + run_root.string(); }

Result<PoolLocation> locate_pool(const cli::SessionOpenArgs& args) {
  KORVEL_TRY_ASSIGN(auto registry, registry::load());
  KORVEL_TRY_ASSIGN(auto repository, registry::resolve_repository(registry, args.repo));
  KORVEL_TRY_ASSIGN(auto checkout, workspace::execution_checkout(registry.checkouts, repository, args.execution_checkout));
  workspaces::WorkspaceOverrides overrides;
  overrides.pool = args.pool;
  overrides.overflow = args.overflow;
  KORVEL_TRY_ASSIGN(auto settings, workspaces::load_settings(repository, overrides));
  KORVEL_TRY_ASSIGN(auto family, workspace::run_root_family_dir(repository.identity));
  return PoolLocation{std::move(repository), std::move(checkout), std::move(settings), std::move(family)};
}

}  // namespace korvel::pool
