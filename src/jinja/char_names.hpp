#pragma once
// Character names a string escape may give beside the formal ones.

#include <optional>
#include <string_view>

namespace korvel::jinja {

// The code point an alias names (any letter case), or none.
std::optional<char32_t> character_alias(std::string_view name);

}  // namespace korvel::jinja
