#pragma once
// The private terms of a term scope: each private repository's owner/name, name, owner, the
// names its committed manifests declare and the terms of its committed private-terms.toml,
// narrowed by the generic-words list and by the file's exceptions.

#include "boundary/derive/terms.hpp"

namespace korvel::boundary::derive {

Derivation derive_terms(const TermScope& scope);

}  // namespace korvel::boundary::derive
