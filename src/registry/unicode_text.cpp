#include "registry/unicode_text.hpp"

#include "text/quote.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::registry {

bool contains_unicode_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (text::is_white_space(utf8::next(text, pos))) return true;
  return false;
}

std::string_view trim_unicode_white_space(std::string_view text) { return text::trim_white_space(text); }

bool is_valid_utf8(std::string_view text) { return utf8::valid(text); }

std::string lossy_utf8(std::string_view bytes) {
  if (utf8::valid(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) utf8::append(out, utf8::next(bytes, pos));
  return out;
}

std::string quote_escaped(std::string_view text) { return text::quoted(text); }

std::string quote_char_escaped(std::string_view character) {
  std::size_t pos = 0;
  return text::quoted_char(character.empty() ? U'\0' : utf8::next(character, pos));
}

}  // namespace korvel::registry
