#pragma once
// `register` and `resolve`: a checkout's registration or resolution, with the policy the rules
// give its identity and the checks wait in force.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "policy/apply.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/visibility.hpp"

namespace korvel::policy {

// What `register` answers: the resolution, the effective policy with the checks wait in force,
// and what runs a gate on the checkout's merge path.
struct RegisterAnswer {
  registry::ResolvedRepository repository;
  PublicationSettings policy;
  registry::MergePathGate merge_path;
};

// registry::record_checkout, then the policy the rules give the identity, its merge path and
// the checks wait. A failure after the write leaves the registration in place.
Result<RegisterAnswer> register_checkout(std::string_view path, const std::optional<std::string>& origin,
                                         const registry::HostOpener& open_host,
                                         const registry::DeclaredVisibility& declared =
                                             registry::no_declared_visibility());

// What `resolve` answers: the resolution and the effective policy with its checks wait.
struct ResolveAnswer {
  registry::ResolvedRepository repository;
  PublicationSettings policy;
};

// How the command context's operations resolve a repository text (only its failure counts).
using OperationsResolve = std::function<Result<void>(const std::string& repository)>;

// Resolves the text against the registry and through the operations, then reads the
// identity's effective policy and checks wait; nothing is written beyond what loading does.
Result<ResolveAnswer> resolve_command(const OperationsResolve& operations, std::string_view text);

}  // namespace korvel::policy
