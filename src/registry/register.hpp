#pragma once
// Registering a checkout: its identity from its origin, a proposed gate, and its
// alias, recorded in registry.json.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "policy/apply.hpp"
#include "registry/resolve.hpp"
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

// What `register` answers: the resolution, the effective policy with the checks wait in force,
// and what runs a gate on the checkout's merge path.
struct RegisterAnswer {
  ResolvedRepository repository;
  policy::PublicationSettings policy;
  MergePathGate merge_path;
};

// record_checkout, then the policy the rules give the identity, its merge path and the checks
// wait. A failure after the write leaves the registration in place.
Result<RegisterAnswer> register_checkout(std::string_view path, const std::optional<std::string>& origin,
                                         const HostOpener& open_host,
                                         const DeclaredVisibility& declared = no_declared_visibility());

// What `resolve` answers: the resolution and the effective policy with its checks wait.
struct ResolveAnswer {
  ResolvedRepository repository;
  policy::PublicationSettings policy;
};

// How the command context's operations resolve a repository text (only its failure counts).
using OperationsResolve = std::function<Result<void>(const std::string& repository)>;

// Resolves the text against the registry and through the operations, then reads the
// identity's effective policy and checks wait; nothing is written beyond what loading does.
Result<ResolveAnswer> resolve_command(const OperationsResolve& operations, std::string_view text);

}  // namespace korvel::registry
