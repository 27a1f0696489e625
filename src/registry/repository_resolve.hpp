#pragma once
// Turning what a caller names as a repository into one registered identity and
// checkout, and telling which gate stands on a checkout's merge path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "registry/document.hpp"
#include "registry/identity_key.hpp"

namespace korvel::registry {

struct ResolvedRepository {
  std::string identity;
  std::string alias;
  std::string checkout;
  // The origin as it may be shown (credentials removed); registry.json keeps it as registered.
  std::string origin;
  std::string gate;
  Visibility visibility = Visibility::Unknown;
  Observation observation = Observation::Unknown;
  std::optional<std::string> observed_at{};
  friend bool operator==(const ResolvedRepository&, const ResolvedRepository&) = default;
};

// The repository's identity key with its parts (identity_key_parts), from its shown origin.
IdentityKey identity_key_of(const ResolvedRepository& repository);
// The same answer for an identity of the registry, found by its key text.
IdentityKey identity_key_of(const Registry& registry, std::string_view identity);

// Tried in order: alias, path of a registered checkout, identity key.
Result<ResolvedRepository> resolve_repository(const Registry& registry, std::string_view text);
// The innermost registered checkout that holds the current directory.
Result<ResolvedRepository> identity_of_current_directory(const Registry& registry);

struct PrePushHook {
  std::filesystem::path path;
  // Among the work tree's own files: what runs is the copy the base carries, not this file.
  bool as_the_base_carries = false;
  friend bool operator==(const PrePushHook&, const PrePushHook&) = default;
};
struct HostRequiredChecks {
  friend bool operator==(const HostRequiredChecks&, const HostRequiredChecks&) = default;
};
struct NoGate {
  friend bool operator==(const NoGate&, const NoGate&) = default;
};
using MergePathGate = std::variant<PrePushHook, HostRequiredChecks, NoGate>;

// A pre-push hook counts only when git would run it: a regular file that is executable.
bool is_runnable_hook(const std::filesystem::path& candidate);
MergePathGate merge_path_gate(const IdentityKey& key, const std::filesystem::path& checkout,
                              bool publishes_through_change_requests);

// The first checkout, in alias order, of the identity.
std::optional<std::string> checkout_path_of_identity(const Registry& registry, std::string_view key);

// The identities a pass over every registered repository examines, in key order: those with a
// registered checkout. Each one without is passed over, with a note in `passed_over` saying so
// and naming the command that gives it a checkout.
std::vector<std::string> identities_with_checkouts(const Registry& registry, std::vector<std::string>& passed_over);

// Paths equal component by component ("/a/b/" == "/a//b" == "/a/./b").
bool same_path(std::string_view a, std::string_view b);

}  // namespace korvel::registry
