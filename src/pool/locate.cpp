/*
 * Gathers what a pool operation must know before it touches a slot. locate_pool loads the registry
 * once, resolves the repository argument against it, and takes the checkout, settings and family
 * directory from that one result, stopping at the first error. The lock names are built from the
 * path's text, so two callers exclude each other only when they spell the path alike.
 */
#include <fmt/format.h>

#include "pool/acquire.hpp"
#include "registry/store.hpp"
#include "workspace/run_roots.hpp"

namespace fs = std::filesystem;

namespace korvel::pool {

fs::path pool_directory(const fs::path& family_dir) { return family_dir / "pool"; }

std::string pool_lock_name(const fs::path& pool_dir) { return "pool:" + pool_dir.string(); }

std::string run_lock_name(const fs::path& run_root) { return "run:" + run_root.string(); }

namespace {

// The registered checkout a session works from: the one the repository argument resolved to,
// or the named one, which must belong to the same identity.
Result<fs::path> chosen_execution_checkout(const registry::Registry& registry,
                                           const registry::ResolvedRepository& repository,
                                           const std::optional<std::string>& name) {
  if (!name) return fs::path(repository.checkout);
  auto it = registry.checkouts.find(*name);
  if (it == registry.checkouts.end()) return Error::InvalidInput(fmt::format("{} is not a registered checkout", *name));
  // Identities are compared, not paths, so another checkout of the same identity is accepted.
  if (it->second.identity != repository.identity)
    return Error::InvalidInput(fmt::format("execution checkout {} belongs to identity {}, not to {}", *name,
                                           it->second.identity, repository.identity));
  return fs::path(it->second.path);
}

}  // namespace

Result<PoolLocation> locate_pool(const cli::SessionOpenArgs& args) {
  KORVEL_TRY_ASSIGN(auto registry, registry::load());
  KORVEL_TRY_ASSIGN(auto repository, registry::resolve_repository(registry, args.repo));
  KORVEL_TRY_ASSIGN(auto checkout, chosen_execution_checkout(registry, repository, args.execution_checkout));
  workspaces::WorkspaceOverrides overrides;
  overrides.pool = args.pool;
  overrides.overflow = args.overflow;
  KORVEL_TRY_ASSIGN(auto settings, workspaces::load_settings(repository, overrides));
  KORVEL_TRY_ASSIGN(auto family, workspace::run_root_family_dir(repository.identity));
  // The repository is moved only here, because the checkout, settings and family calls above still
  // read it.
  return PoolLocation{std::move(repository), std::move(checkout), std::move(settings), std::move(family)};
}

}  // namespace korvel::pool
