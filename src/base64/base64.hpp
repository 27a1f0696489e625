#pragma once
// Base64 as hosts hand it back: padding optional, standard and URL-safe alphabets mixed.

#include <optional>
#include <string>
#include <string_view>

namespace korvel::base64 {

// The decoded bytes; absent when a character is outside both alphabets (an "=" counts only
// when trailing) or a single character is left over.
std::optional<std::string> decode_lenient(std::string_view text);

}  // namespace korvel::base64
