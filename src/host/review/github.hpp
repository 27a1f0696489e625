#pragma once
// Pull request numbers given as text by the change verbs and review reads.

#include <cstdint>
#include <string_view>

#include "error/error.hpp"

namespace korvel::review::github {

// Only ASCII digits fitting in 64 bits ("007" is 7); else "{text, quoted} is not a pull
// request number".
Result<std::uint64_t> parse_change_number(std::string_view text);

}  // namespace korvel::review::github
