#pragma once
// The private terms of a term scope: each private repository's owner/name, name, owner, the
// names its committed manifests declare and the terms of its committed private-terms.toml,
// narrowed by the generic-words list and by the file's exceptions.

#include <string>

#include "boundary/derive/terms.hpp"
#include "registry/visibility.hpp"

namespace korvel::boundary {

// How a check before a write takes the registry's recorded "public": learnt once, maybe long
// ago, it is asked of the host again (once a process for each repository), or where no host is
// asked it is not believed. The destination the check judged public keeps its record.
struct RecordedPublic {
  const registry::HostOpener* host = nullptr;
  std::string destination;  // its identity key
};

}  // namespace korvel::boundary

namespace korvel::boundary::derive {

// Without `recheck` a recorded visibility is taken as it stands.
Derivation derive_terms(const TermScope& scope, const RecordedPublic* recheck = nullptr);

}  // namespace korvel::boundary::derive
