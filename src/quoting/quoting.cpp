/*
 * Writes text into messages with its control characters made visible, and trims or checks UTF-8.
 * Escaping and trimming both step through the text with decode_utf8, which moves the index forward
 * even on bad input, so their loops end. That decoder is lenient about overlong forms and
 * surrogates; valid_utf8 does its own decoding because it must reject them.
 */
#include "quoting/quoting.hpp"

#include <cstdio>

namespace korvel::quoting {

namespace {
void escape_into(std::string& out, std::string_view text, char quote) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    std::uint32_t cp = decode_utf8(text, i);
    // Only the enclosing quote is escaped, so an apostrophe inside double quotes stays plain.
    if (cp == static_cast<std::uint32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == 0) {
      out += "\\0";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out += buf;
    } else {
      // Copies the source bytes instead of encoding cp again, so a byte decoded as U+FFFD passes
      // through unchanged.
      out.append(text.substr(start, i - start));
    }
  }
}
}  // namespace

// The caller must ensure i < s.size(), as the first byte is read unchecked.
std::uint32_t decode_utf8(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For
  // C3 A9 this gives 3, then (3 << 6) | 0x29 = 0xE9.
  std::uint32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      // Skips just the lead byte, so the byte that broke the sequence is decoded afresh next time.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  escape_into(out, text, '"');
  return out + "\"";
}

std::string quoted_char(std::string_view c) {
  std::string out = "'";
  escape_into(out, c, '\'');
  return out + "'";
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Each length has a smallest value it may carry: C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}


std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t i = b;
    if (!is_unicode_space(decode_utf8(s, i))) break;
    b = i;
  }
  while (e > b) {
    // Backs up over continuation bytes to a lead byte, so a trailing U+3000 (E3 80 80) is tested
    // and removed whole.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!is_unicode_space(decode_utf8(s, i))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace korvel::quoting
