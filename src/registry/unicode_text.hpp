#pragma once
// Text forms the configuration readers share, over the utf8 and text helpers.

#include <string>
#include <string_view>

namespace korvel::registry {

bool contains_unicode_white_space(std::string_view text);
std::string_view trim_unicode_white_space(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Each maximal invalid subpart becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// `text` in double quotes, escaped as messages show user text.
std::string quote_escaped(std::string_view text);
// The first character of `character` in single quotes, escaped the same way.
std::string quote_char_escaped(std::string_view character);

}  // namespace korvel::registry
