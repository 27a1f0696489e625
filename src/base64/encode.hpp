#pragma once
// Base64 written out.

#include <string>
#include <string_view>

namespace korvel::base64 {

// The URL-safe alphabet ("-" and "_"), without "=" padding.
std::string encode_url_unpadded(std::string_view bytes);

}  // namespace korvel::base64
