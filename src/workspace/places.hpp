#pragma once
// Where an identity's branches may live on this host (its registered checkouts and the clones of
// its sessions), which checkout a session works from, and which run roots open sessions use.
// Only the registry and the session records are read here, so the branch-copy chooser can list
// the places without reaching the session verbs.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "registry/document.hpp"
#include "registry/repository_resolve.hpp"
#include "workspace/session_record.hpp"

namespace korvel::workspace {

// The distinct places of the resolved identity: its resolved checkout first, then its registered
// checkouts in alias order, then the clones of the given records of that identity (open or
// closed), in the order given. Paths equal component by component count once.
std::vector<std::filesystem::path> checkout_places(const registry::Registry& registry,
                                                   const registry::ResolvedRepository& resolved,
                                                   const std::vector<Record>& records);

// checkout_places over every session record of this host.
Result<std::vector<std::filesystem::path>> identity_checkouts(const registry::Registry& registry,
                                                              const registry::ResolvedRepository& resolved);

// The run root of every open session record, in listing order.
Result<std::vector<std::filesystem::path>> open_run_roots();

// The registered checkout a session works from: the resolved checkout, or the checkout
// registered under `name`, which must belong to the resolved identity.
Result<std::filesystem::path> execution_checkout(const std::map<std::string, registry::Checkout>& checkouts,
                                                 const registry::ResolvedRepository& resolved,
                                                 const std::optional<std::string>& name);

}  // namespace korvel::workspace
