#pragma once
// The repository a change request's address belongs to, as an identity key, so that an address
// recorded in the journal can be compared with the repository a piece of work lives in.

#include <optional>
#include <string>
#include <string_view>

namespace korvel::change_url {

// host/owner/name for ".../owner/name/pull/N", host/group/.../proj for ".../-/merge_requests/N";
// nothing for anything else. The scheme, user, port, query and fragment play no part.
std::optional<std::string> change_url_repository(std::string_view address);

// Equal length and equal once A-Z are mapped to a-z; other bytes must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace korvel::change_url
