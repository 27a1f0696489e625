#pragma once
// Registering a checkout: its identity from its origin, a proposed gate, and its
// alias, recorded in registry.json.

#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/visibility.hpp"

namespace korvel::registry {

// The gate proposed for what the checkout directory holds ("<no-op>" for nothing).
std::string propose_gate(const std::filesystem::path& checkout);
// The last component of the canonical path, or the whole path for a root.
std::string alias_of(const std::filesystem::path& canonical);

// Records the checkout and its identity, then asks the repository's visibility (a failure
// there is dropped) and answers the checkout's resolution after the write.
Result<ResolvedRepository> record_checkout(std::string_view path, const std::optional<std::string>& origin,
                                           const HostOpener& open_host,
                                           const DeclaredVisibility& declared = no_declared_visibility());

}  // namespace korvel::registry
