#include "pool/maintenance_source.hpp"

#include <fmt/format.h>

#include "git/refs.hpp"

namespace korvel::pool {

std::variant<std::filesystem::path, std::string> checkout_at_base(
    const std::optional<std::filesystem::path>& checkout) {
  if (!checkout) {
    return std::string(
        "this identity has no registered checkout, so there is nowhere to run a script probe from; register one "
        "with `korvel register PATH`");
  }
  auto asked = [&](const Error& e) {
    return fmt::format(
        "the publication checkout {} could not be asked which branch it is on ({}), and a script probe runs at the "
        "base",
        checkout->string(), e.fmt());
  };
  auto base = git::default_branch_of_origin(*checkout);
  if (!base.ok()) return asked(base.error());
  auto current = git::current_branch(*checkout);
  if (!current.ok()) return asked(current.error());
  if (*current != *base) {
    return fmt::format(
        "the publication checkout {} has {} checked out rather than the base {}, and a script probe runs at the "
        "base; `korvel sync` puts it back",
        checkout->string(), *current, *base);
  }
  return *checkout;
}

repository_config::MaintenanceSource maintenance_source(const registry::ResolvedRepository& repository,
                                                        const workspaces::WorkspaceSettings& settings) {
  return repository_config::for_identity(repository, settings, checkout_at_base);
}

}  // namespace korvel::pool
