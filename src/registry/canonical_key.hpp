#pragma once
// Whether a text names a registered identity in its canonical form.

#include <string_view>

namespace korvel::registry {

// A text equal to its own parse as an identity key (host/owner/name), or an absolute path that
// does not parse as one; never a text with white space at either end or a control character.
bool is_canonical_identity_key(std::string_view text);

}  // namespace korvel::registry
