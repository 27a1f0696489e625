#pragma once
// A pull request number given as text.

#include <cstdint>
#include <string_view>

#include "error/error.hpp"

namespace korvel::host::review::github {

// Non-empty ASCII digits that fit 64 bits ("007" is 7); otherwise
// "{text, quoted} is not a pull request number".
Result<std::uint64_t> parse_change_number(std::string_view text);

}  // namespace korvel::host::review::github
