#pragma once
// The canonical name of a repository: host/owner/name for a hosted repository,
// else the text of a local path.

#include <optional>
#include <string>
#include <string_view>

namespace korvel::registry {

// The one host whose change requests and visibility this program asks about.
inline constexpr const char* kGithubHost = "github.com";

struct IdentityKey {
  std::string key;
  // All three are empty for a path key, all three non-empty for a hosted key.
  std::string host;
  std::string owner;
  std::string name;

  bool hosted() const { return !host.empty(); }
  // "owner/name" as the host names the repository, for a key on kGithubHost; else none.
  std::optional<std::string> slug() const;
  friend bool operator==(const IdentityKey&, const IdentityKey&) = default;
};

// Never fails: what is not a hosted address becomes a path key. Touches the file
// system only to canonicalize an existing path.
IdentityKey parse_identity_key(std::string_view text);

// The key of a registered identity with its parts. The parts are those of the parse that made
// the key, the parse of its origin, so a host without a "." keeps them; when the origin given
// derives to another key (absent, shown with its user information masked, edited by hand), they
// are those of the key text itself. Every rule file's matching takes its parts from here, so one
// repository never matches by one host in one file and by another in the next.
IdentityKey identity_key_parts(std::string_view identity, std::string_view origin);

// The origin as it may be shown: an http(s) or ssh address loses the password
// (http(s) its whole user information) it carries. The identity key derived
// from the shown form is the key derived from the origin itself.
std::string display_origin(std::string_view origin);

}  // namespace korvel::registry
