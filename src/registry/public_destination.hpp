#pragma once
// What counts as public before a write, beyond the visibility lookup itself: a remote that names
// no hosted repository, and what the host answered during this process.

#include "error/error.hpp"
#include "registry/document.hpp"
#include "registry/identity_key.hpp"
#include "registry/visibility.hpp"

namespace korvel::registry {

// Whether a path key names a place on this machine: no "scheme://" address and no scp-like
// "host:path" one (a ":" before any "/"), as git tells a local repository from a remote one.
bool names_local_path(const IdentityKey& key);

// The visibility the host gave for `key` when it was asked during this process, else the answer
// of asking it now (without the rules): what was recorded earlier is not taken as current.
Result<Visibility> current_visibility(const HostOpener& open_host, const IdentityKey& key);

}  // namespace korvel::registry
