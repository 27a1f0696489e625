/*
 * Rewrites text for messages so that characters which would not show are spelled out. quoted and
 * quoted_char pass every character through append_escaped and add the quotes, while
 * escaped_controls and escaped_terminal_controls send only control characters there and copy the
 * rest byte for byte.
 */
#include "text/quote.hpp"
#include "text/escape.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "utf8/utf8.hpp"

namespace korvel::text {
namespace {

bool printable(char32_t c) {
  if (c == ' ') return true;
  // ASCII is settled here without a lookup in ICU's character tables.
  if (c < 0x80) return c > 0x20 && c < 0x7F;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    // A combining mark would join the character before it, the quote included.
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
      return false;
    default:
      return true;
  }
}

void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\0': out += "\\0"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // Only the surrounding quote character is escaped: a ' inside double quotes stays plain.
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (printable(c)) {
    utf8::append(out, c);
  } else {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // The loop has no step of its own because utf8::next moves i past the character it read.
  for (std::size_t i = 0; i < s.size();) append_escaped(out, utf8::next(s, i), '"');
  out += '"';
  return out;
}

std::string escaped_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t c = utf8::next(s, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      append_escaped(out, c, '"');
    } else {
      // Copies the source bytes instead of encoding c again; an ill-formed sequence would
      // otherwise come out as U+FFFD.
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string escaped_terminal_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t c = utf8::next(s, i);
    if (c != '\n' && c != '\t' && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) {
      append_escaped(out, c, '"');
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string quoted_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

}  // namespace korvel::text
