// `repos`: every registered identity with its checkouts, and with --audit-gates what stands
// on each one's merge path.

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/handlers.hpp"
#include "policy/apply.hpp"
#include "registry/store.hpp"
#include "registry/visibility.hpp"

namespace korvel::app {

namespace {

void write_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

HandlerResult repos(bool audit_gates, const CommandContext& context) {
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  std::vector<std::string> lines;
  std::optional<policy::LoadedRules> loaded;
  if (audit_gates) {
    KORVEL_TRY_ASSIGN(policy::LoadedRules l, policy::load_rules(reg));
    loaded = std::move(l);
  }
  for (const auto& [key, identity] : reg.identities) {
    lines.push_back(key + "\t" + identity.gate);
    std::vector<std::pair<std::string, const registry::Checkout*>> checkouts;
    for (const auto& [alias, checkout] : reg.checkouts)
      if (checkout.identity == key) checkouts.emplace_back(alias, &checkout);
    if (audit_gates && !checkouts.empty()) {
      auto slug = registry::repository_slug(key);
      if (!slug) {
        lines.push_back(fmt::format("  required checks: none: {} is not a {} repository, so no host answers for it",
                                    key, registry::kGithubHost));
      } else {
        // The host adapter does not answer required checks yet: its error is the reason.
        auto host = context.hosts.open_host(*slug);
        Error reason = host.ok() ? Error::NotImplemented("korvel repos --audit-gates") : host.error();
        lines.push_back("  required checks: unreadable — " + reason.fmt());
      }
    }
    for (const auto& [alias, checkout] : checkouts) {
      lines.push_back("  " + alias + "\t" + checkout->path);
      if (!audit_gates || checkouts.empty()) continue;
      registry::ResolvedRepository repo;
      repo.identity = key;
      repo.alias = alias;
      repo.checkout = checkout->path;
      repo.origin = identity.origin;
      policy::ResolvedPolicy p = policy::policy_for_identity(loaded->rules, loaded->path, repo);
      KORVEL_TRY_ASSIGN(policy::PublicationSettings s, policy::effective_checks_wait(p));
      auto gate = registry::merge_path_gate(key, checkout->path, s.publication != records::MergePolicy::LocalDirect);
      std::string coverage = "nothing";
      if (auto* hook = std::get_if<registry::PrePushHook>(&gate)) coverage = "pre-push hook at " + hook->path.string();
      else if (std::holds_alternative<registry::HostRequiredChecks>(gate)) coverage = "the host's required checks";
      lines.push_back(fmt::format("    publication: {} (from {})", records::word(s.publication), s.publication_source));
      lines.push_back(fmt::format("    approvals: {} (from {})", records::word(s.approvals), s.approvals_source));
      lines.push_back("    merge-path coverage: " + coverage);
    }
  }
  if (reg.identities.empty()) lines.push_back("no repositories registered");
  for (const auto& line : lines) write_line(line);
  return ExitByte{0};
}

}  // namespace korvel::app
