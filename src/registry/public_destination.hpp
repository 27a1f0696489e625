#pragma once
// What counts as public before a write, beyond the visibility lookup itself: a remote that names
// no hosted repository, and what the host answered during this process.

#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "registry/document.hpp"
#include "registry/identity_key.hpp"
#include "registry/visibility.hpp"

namespace korvel::registry {

// Whether git reaches a URL on this machine, as git tells a local repository from a remote one:
// a path or a file:// URL is local; any other scheme, a transport helper's "name::address" and an
// scp-like "host:path" (a ":" before any "/") are remote.
bool url_is_local(std::string_view url);

// Whether a path key names a place on this machine: its text read as such a URL.
bool names_local_path(const IdentityKey& key);

// Whether a destination is a place on this machine, so that nothing written there is public: a
// key that names a local path, reached only at local URLs. `urls_local`: whether every URL git
// writes the destination to is local, when those are known; else the key's text alone answers.
bool stays_local(const IdentityKey& key, std::optional<bool> urls_local = std::nullopt);

// The visibility the host gave for `key` when it was asked during this process, else the answer
// of asking it now (without the rules): what was recorded earlier is not taken as current.
Result<Visibility> current_visibility(const HostOpener& open_host, const IdentityKey& key);

}  // namespace korvel::registry
