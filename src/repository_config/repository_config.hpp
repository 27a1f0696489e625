#pragma once
// A repository's own korvel.toml: its schema version and its pool maintenance.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <functional>
#include <variant>

#include "error/error.hpp"
#include "registry/repository_resolve.hpp"
#include "workspaces/maintenance.hpp"
#include "workspaces/workspace_settings.hpp"

namespace korvel::repository_config {

// `path` is a checkout's directory or the korvel.toml itself.
Result<std::optional<workspaces::Maintenance>> read(const std::filesystem::path& path);
// `file_name` names the file in messages.
Result<std::optional<workspaces::Maintenance>> parse(std::string_view text, std::string_view file_name);

struct Declared {
  std::filesystem::path file;
  workspaces::Maintenance maintain;
};
struct HostRule {
  std::optional<workspaces::Maintenance> maintain;
  std::string maintain_source;
};
struct Undeclared {
  std::filesystem::path checkout;
};
struct Unreadable {
  std::string message;
};
// Where a repository's pool maintenance comes from.
using MaintenanceSource = std::variant<Declared, HostRule, Undeclared, Unreadable>;
// "declared", "host-rule", "undeclared" or "unreadable".
std::string_view source_word(const MaintenanceSource& source);

// Gives the checkout back when it has its base branch checked out, else the refusal
// text; the release probes own this check.
using CheckoutAtBase = std::function<std::variant<std::filesystem::path, std::string>(
    const std::optional<std::filesystem::path>& checkout)>;

// The repository's own declaration wins over the host's rule; never fails.
MaintenanceSource for_identity(const registry::ResolvedRepository& repository,
                               const workspaces::WorkspaceSettings& settings, const CheckoutAtBase& checkout_at_base);

}  // namespace korvel::repository_config
