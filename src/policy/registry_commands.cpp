/*
 * Registers a checkout or resolves a repository from text, then answers with the publication
 * settings in force for it. Both commands load the registry, read the rules it points to, resolve
 * them for that repository and let effective_checks_wait settle the wait. The first failing step
 * ends the command with its error.
 */
#include "policy/registry_commands.hpp"

#include "registry/register.hpp"
#include "registry/store.hpp"

namespace korvel::policy {

namespace {
// The rules the registry points to, read afresh, applied to the resolution.
Result<ResolvedPolicy> policy_of(const registry::Registry& reg, const registry::ResolvedRepository& repository) {
  KORVEL_TRY_ASSIGN(LoadedRules loaded, load_rules(reg));
  return policy_for_identity(loaded.rules, loaded.path, repository);
}
}  // namespace

Result<RegisterAnswer> register_checkout(std::string_view path, const std::optional<std::string>& origin,
                                         const registry::HostOpener& open_host,
                                         const registry::DeclaredVisibility& declared) {
  KORVEL_TRY_ASSIGN(registry::ResolvedRepository repository,
                    registry::record_checkout(path, origin, open_host, declared));
  // Loaded after the recording, so the policy is worked out from the registry as that left it. A
  // failure from here on does not undo the recording.
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  KORVEL_TRY_ASSIGN(ResolvedPolicy resolved, policy_of(reg, repository));
  registry::MergePathGate gate = registry::merge_path_gate(registry::identity_key_of(repository), repository.checkout,
                                                           resolved.publication != records::MergePolicy::LocalDirect);
  KORVEL_TRY_ASSIGN(PublicationSettings settings, effective_checks_wait(resolved));
  return RegisterAnswer{std::move(repository), std::move(settings), std::move(gate)};
}

Result<ResolveAnswer> resolve_command(const OperationsResolve& operations, std::string_view text) {
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  KORVEL_TRY_ASSIGN(registry::ResolvedRepository repository, registry::resolve_repository(reg, text));
  // Runs after the text has resolved, so text that names no repository is refused first, and
  // before the rules are read.
  KORVEL_TRY(operations(std::string(text)));
  KORVEL_TRY_ASSIGN(ResolvedPolicy resolved, policy_of(reg, repository));
  KORVEL_TRY_ASSIGN(PublicationSettings settings, effective_checks_wait(resolved));
  return ResolveAnswer{std::move(repository), std::move(settings)};
}

}  // namespace korvel::policy
