#pragma once
// The repository listing of `repos`, built whole before anything is printed, and its lines.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/handler_context.hpp"
#include "error/error.hpp"
#include "host/remote_host.hpp"
#include "policy/apply.hpp"
#include "registry/repository_resolve.hpp"

namespace korvel::app {

// "pre-push hook at {path}" (run as the base carries it when it is among the work tree's files),
// "the host's required checks" or "nothing".
std::string gate_text(const registry::MergePathGate& gate);

struct ListedCheckout {
  std::string alias;
  std::string path;
  // Present when audited.
  std::optional<policy::PublicationSettings> settings;
  std::optional<registry::MergePathGate> coverage;
};

// What the host requires on the identity's default branch.
struct NoHost {};
struct UnreadableChecks {
  std::string reason;
};
struct AnsweredChecks {
  std::string branch;
  std::set<std::string> names;
  // The sources that were not consulted with why, rulesets first.
  std::vector<std::pair<host::RequiredCheckSource, std::string>> unread;
};
using RequiredChecksAudit = std::variant<NoHost, UnreadableChecks, AnsweredChecks>;

struct ListedIdentity {
  std::string key;
  std::string gate;
  std::vector<ListedCheckout> checkouts;  // alias order
  std::optional<RequiredChecksAudit> audit;
  std::string origin{};  // as it may be shown
};

// Every registered identity in key order; with the audit, what the host requires and each
// checkout's settings and merge-path coverage. Trouble reaching the host is an unreadable audit.
Result<std::vector<ListedIdentity>> repository_listing(const CommandContext& context, bool audit_gates);

// The text after "  required checks: ".
std::string required_checks_text(const std::string& identity_key, const RequiredChecksAudit& audit);

}  // namespace korvel::app
