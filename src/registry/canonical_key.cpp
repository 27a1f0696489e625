#include "registry/canonical_key.hpp"

#include <filesystem>

#include "registry/identity_key.hpp"
#include "registry/unicode_text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::registry {

namespace {

// C0 controls, DEL and the C1 controls.
bool holds_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      const unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

bool is_canonical_identity_key(std::string_view text) {
  if (registry::trim_unicode_white_space(text) != text) return false;
  if (holds_control(text)) return false;
  const registry::IdentityKey parsed = registry::parse_identity_key(text);
  if (parsed.hosted()) return parsed.key == text;
  return std::filesystem::path(text).is_absolute();
}

}  // namespace korvel::registry
