#pragma once
// Which repositories a rule is about: {host, owner, name, path}, each an optional
// pattern in which "*" stands for any run of characters.

#include <optional>
#include <string>
#include <string_view>

#include "registry/identity_key.hpp"

namespace korvel::repository_match {

struct RepositoryMatch {
  std::optional<std::string> host{};
  std::optional<std::string> owner{};
  std::optional<std::string> name{};
  std::optional<std::string> path{};
  friend bool operator==(const RepositoryMatch&, const RepositoryMatch&) = default;
};

// "*" matches any run of characters (the empty run too); everything else is literal
// and compared byte for byte.
bool wildcard_match(std::string_view pattern, std::string_view text);

// A leading "~/" of a path pattern stands for the user profile directory.
std::string expand_path_pattern(std::string_view pattern);

// Whether the match fits the repository with this key and checkout path. A path key
// fits no match that names host, owner or name.
bool matches(const RepositoryMatch& match, const registry::IdentityKey& key, std::string_view checkout_path);

}  // namespace korvel::repository_match
