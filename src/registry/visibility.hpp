#pragma once
// Whether a registered repository is public: declared by the rules, else asked of
// the remote host, and recorded in registry.json with how and when it was learnt.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "registry/document.hpp"
#include "registry/identity_key.hpp"

namespace korvel::registry {

// The one remote-host question this module asks.
class RemoteHost {
 public:
  virtual ~RemoteHost() = default;
  virtual Result<Visibility> repository_visibility() = 0;
};

// Opens the remote host of a slug "owner/name" (the host adapter gives one).
using HostOpener = std::function<Result<std::unique_ptr<RemoteHost>>(std::string_view slug)>;

// The slug of a key text as a record stores it ("github.com/owner/name"), read without touching
// the file system; else nothing.
std::optional<std::string> repository_slug(std::string_view identity_key);

// What the rules declare for a repository (its key, checkout path or empty).
// Failing to load the rules is returned.
using DeclaredVisibility = std::function<Result<std::optional<Visibility>>(const Registry&, const IdentityKey& key,
                                                                           std::string_view checkout)>;
// Until the rules are installed: nothing is declared.
DeclaredVisibility no_declared_visibility();

struct VisibilityAnswer {
  Visibility visibility = Visibility::Unknown;
  bool confirmed = false;
  // Why the host, asked, gave no answer (it could not be started, was killed, printed without
  // end, failed): the text of its error. The answer is then unknown.
  std::optional<std::string> host_failure = std::nullopt;
  friend bool operator==(const VisibilityAnswer&, const VisibilityAnswer&) = default;
};

Result<VisibilityAnswer> repository_visibility(const HostOpener& open_host, const IdentityKey& key,
                                               const DeclaredVisibility& declared = no_declared_visibility());
// `urls_local`: whether every URL git writes the destination to is on this machine, when the
// caller knows them (a push); else the key's own text stands for its URL.
Result<bool> treated_as_public(const HostOpener& open_host, const IdentityKey& key,
                               const DeclaredVisibility& declared = no_declared_visibility(),
                               std::optional<bool> urls_local = std::nullopt);
// Nothing is written for an identity that is not registered.
Result<void> record_observation(std::string_view identity_key, Visibility visibility, Observation observation);

}  // namespace korvel::registry
