// `repos`: every registered identity with its checkouts, and with --audit-gates what stands
// on each one's merge path.

#include "app/frame.hpp"
#include "app/repos_handler.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/handlers.hpp"
#include "git/refs.hpp"
#include "registry/store.hpp"
#include "shell_words/shell_words.hpp"
#include "registry/visibility.hpp"

namespace korvel::app {

namespace {

void write_line(const std::string& text) {
  std::string line = text + "\n";
  write_out(stdout, line);
}

constexpr host::RequiredCheckSource kSources[] = {host::RequiredCheckSource::Rulesets,
                                                  host::RequiredCheckSource::ClassicBranchProtection};

// Asks the host what a merge into the default branch of the identity's first checkout requires.
Result<AnsweredChecks> ask_required_checks(const CommandContext& context, const std::string& slug,
                                           const std::string& first_checkout) {
  AnsweredChecks answer;
  KORVEL_TRY_ASSIGN(answer.branch, git::default_branch_of_origin(first_checkout));
  KORVEL_TRY_ASSIGN(auto host, context.hosts.open_host(slug));
  KORVEL_TRY_ASSIGN(host::RequiredCheckDeclaration declared, host->required_checks(answer.branch));
  answer.names = std::move(declared.names);
  for (auto& [reason, source] : declared.unread) answer.unread.emplace_back(source, reason);
  std::stable_sort(answer.unread.begin(), answer.unread.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return answer;
}

RequiredChecksAudit audit_required_checks(const CommandContext& context, const registry::IdentityKey& key,
                                          const std::string& first_checkout) {
  auto slug = key.slug();
  if (!slug) return NoHost{};
  auto answer = ask_required_checks(context, *slug, first_checkout);
  if (!answer.ok()) return UnreadableChecks{answer.error().fmt()};
  return std::move(*answer);
}

}  // namespace

std::string gate_text(const registry::MergePathGate& gate) {
  if (auto* hook = std::get_if<registry::PrePushHook>(&gate)) {
    if (hook->as_the_base_carries)
      return "pre-push hook at " + hook->path.string() + " as the base carries it, never the published work's own copy";
    return "pre-push hook at " + hook->path.string();
  }
  if (std::holds_alternative<registry::HostRequiredChecks>(gate)) return "the host's required checks";
  return "nothing";
}

std::string required_checks_text(const std::string& identity_key, const RequiredChecksAudit& audit) {
  if (std::holds_alternative<NoHost>(audit))
    return fmt::format("none: {} is not a {} repository, so no host answers for it", identity_key,
                       registry::kGithubHost);
  if (auto* unreadable = std::get_if<UnreadableChecks>(&audit)) return "unreadable — " + unreadable->reason;
  const auto& answer = std::get<AnsweredChecks>(audit);
  const std::string names = fmt::format("{}", fmt::join(answer.names, ", "));
  if (answer.unread.empty()) {
    if (!answer.names.empty())
      return fmt::format("{} (required by the repository's rulesets and branch protection for {})", names,
                         answer.branch);
    return fmt::format("none required: neither the repository's rulesets nor its branch protection names one for {}",
                       answer.branch);
  }
  std::vector<std::string> consulted, notes;
  for (auto source : kSources) {
    bool unread = false;
    for (const auto& [s, reason] : answer.unread)
      if (s == source) {
        unread = true;
        notes.push_back(fmt::format("{} was not consulted: {}", host::describe(source), reason));
      }
    if (!unread) consulted.emplace_back(host::describe(source));
  }
  const std::string consulted_text = fmt::format("{}", fmt::join(consulted, " and "));
  const std::string notes_text = fmt::format("{}", fmt::join(notes, "; "));
  if (!answer.names.empty())
    return fmt::format("{} (required by {} for {}; incomplete — {})", names, consulted_text, answer.branch,
                       notes_text);
  return fmt::format("unknown — {} name none for {}, and {}", consulted_text, answer.branch, notes_text);
}

Result<std::vector<ListedIdentity>> repository_listing(const CommandContext& context, bool audit_gates) {
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  std::optional<policy::LoadedRules> loaded;
  if (audit_gates) {
    KORVEL_TRY_ASSIGN(policy::LoadedRules l, policy::load_rules(reg));
    loaded = std::move(l);
  }
  // The checkouts of each identity, in alias order, gathered once: a host may register many.
  std::map<std::string_view, std::vector<std::pair<const std::string*, const registry::Checkout*>>> by_identity;
  for (const auto& [alias, checkout] : reg.checkouts) by_identity[checkout.identity].emplace_back(&alias, &checkout);
  std::vector<ListedIdentity> listing;
  for (const auto& [key, identity] : reg.identities) {
    ListedIdentity entry{key, identity.gate, {}, std::nullopt, registry::display_origin(identity.origin)};
    if (auto it = by_identity.find(key); it != by_identity.end())
      for (const auto& [alias, checkout] : it->second)
        entry.checkouts.push_back({*alias, checkout->path, std::nullopt, std::nullopt});
    if (audit_gates && !entry.checkouts.empty()) {
      const registry::IdentityKey parts = registry::identity_key_of(reg, key);
      entry.audit = audit_required_checks(context, parts, entry.checkouts.front().path);
      for (auto& listed : entry.checkouts) {
        registry::ResolvedRepository repo;
        repo.identity = key;
        repo.alias = listed.alias;
        repo.checkout = listed.path;
        repo.origin = registry::display_origin(identity.origin);
        policy::ResolvedPolicy p = policy::policy_for_identity(loaded->rules, loaded->path, repo);
        KORVEL_TRY_ASSIGN(policy::PublicationSettings s, policy::effective_checks_wait(p));
        listed.coverage =
            registry::merge_path_gate(parts, listed.path, s.publication != records::MergePolicy::LocalDirect);
        listed.settings = std::move(s);
      }
    }
    listing.push_back(std::move(entry));
  }
  return listing;
}

HandlerResult repos(bool audit_gates, const CommandContext& context) {
  KORVEL_TRY_ASSIGN(std::vector<ListedIdentity> listing, repository_listing(context, audit_gates));
  if (listing.empty()) write_line("no repositories registered");
  for (const auto& entry : listing) {
    write_line(entry.key + "\t" + entry.gate);
    if (entry.audit) write_line("  required checks: " + required_checks_text(entry.key, *entry.audit));
    if (entry.checkouts.empty())
      write_line("  (no registered checkout: `" +
                 shell_words::command_line({"korvel", "register", ".", "--origin", entry.origin}) +
                 "` in a checkout of it gives it one)");
    for (const auto& checkout : entry.checkouts) {
      // A registered path nothing stands at any more is said to be gone, with what brings it back.
      struct stat st {};
      const bool gone = ::lstat(checkout.path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
      write_line("  " + checkout.alias + "\t" + checkout.path +
                 (gone ? "\t(gone: nothing is there; clone the repository there again, or register another checkout of it)"
                       : ""));
      if (!checkout.settings) continue;
      write_line(fmt::format("    publication: {} (from {})", records::word(checkout.settings->publication),
                             checkout.settings->publication_source));
      write_line(fmt::format("    approvals: {} (from {})", records::word(checkout.settings->approvals),
                             checkout.settings->approvals_source));
      write_line("    merge-path coverage: " + gate_text(*checkout.coverage));
    }
  }
  return ExitByte{0};
}

}  // namespace korvel::app
