#pragma once
// The C library's character-set conversion (iconv(3)): what git itself decodes a commit's
// declared encoding with, so it knows names ICU has no converter for.

#include <optional>
#include <string>
#include <string_view>

namespace korvel::platform {

// `bytes` in the named character set, as UTF-8. A sequence the set does not hold becomes U+FFFD
// and the conversion goes on after its first byte. None when the C library knows no such set.
std::optional<std::string> iconv_to_utf8(std::string_view bytes, const std::string& charset);
// The same, but none as well when any sequence is not one the set holds.
std::optional<std::string> iconv_to_utf8_exactly(std::string_view bytes, const std::string& charset);

}  // namespace korvel::platform
