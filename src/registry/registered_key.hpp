#pragma once
// A registered identity key found from a text that may differ from it in ASCII case alone.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "registry/document.hpp"

namespace korvel::registry {

// The registered identity key equal to the text ignoring ASCII case, the first in key order.
std::optional<std::string> registered_key_ignoring_case(const std::map<std::string, Identity>& identities,
                                                        std::string_view text);

}  // namespace korvel::registry
