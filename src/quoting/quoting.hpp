#pragma once
// How a user's text is named inside a message, and the small Unicode tests that go with it.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::quoting {

// A text in double quotes, with double quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);
// One character in single quotes, escaped the same way.
std::string quoted_char(std::string_view utf8_char);

// Unicode White_Space.
bool is_unicode_space(std::uint32_t cp);
// Decodes one UTF-8 scalar at s[i] and advances i; an invalid byte decodes as U+FFFD.
std::uint32_t decode_utf8(std::string_view s, std::size_t& i);
// Strict UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view s);
// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s);

}  // namespace korvel::quoting
