#pragma once
// Small UTF-8 helpers shared by the configuration readers: white space in the
// Unicode sense, lossy conversion and the escaped quoting used in messages.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::registry {

// Decodes one UTF-8 character at `pos`; gives its code point and advances `pos`.
// An invalid sequence gives U+FFFD and advances over its maximal invalid subpart.
char32_t next_code_point(std::string_view text, std::size_t& pos, bool* valid = nullptr);

bool is_unicode_white_space(char32_t c);
bool contains_unicode_white_space(std::string_view text);
std::string_view trim_unicode_white_space(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Each maximal invalid subpart becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);

// `text` in double quotes with \" \\ \t \r \n \0 escaped and other
// unprintable characters as \u{hex}.
std::string quote_escaped(std::string_view text);
// One character in single quotes, escaped the same way (a single quote too).
std::string quote_char_escaped(std::string_view character);

}  // namespace korvel::registry
