#include "registry/unicode_text.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>

namespace korvel::registry {

char32_t next_code_point(std::string_view s, std::size_t& pos, bool* valid) {
  auto bad = [&](std::size_t advance) {
    pos += advance;
    if (valid) *valid = false;
    return char32_t{0xFFFD};
  };
  if (valid) *valid = true;
  unsigned char b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad(1);
  }
  std::size_t i = 1;
  for (; i < static_cast<std::size_t>(len); ++i) {
    if (pos + i >= s.size()) return bad(i);
    unsigned char b = static_cast<unsigned char>(s[pos + i]);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return bad(i);
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += len;
  return cp;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool contains_unicode_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (is_unicode_white_space(next_code_point(text, pos))) return true;
  return false;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = text.size(), end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    if (!is_unicode_white_space(next_code_point(text, pos))) {
      if (begin == text.size()) begin = start;
      end = pos;
    }
  }
  if (begin == text.size()) return {};
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    bool valid = true;
    next_code_point(text, pos, &valid);
    if (!valid) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) append_utf8(out, next_code_point(bytes, pos));
  return out;
}

namespace {
void append_escaped(std::string& out, char32_t c, bool single) {
  switch (c) {
    case '"': out += single ? "\"" : "\\\""; return;
    case '\'': out += single ? "\\'" : "'"; return;
    case '\\': out += "\\\\"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case 0: out += "\\0"; return;
    default: break;
  }
  if (c == ' ' || u_isgraph(static_cast<UChar32>(c))) {
    append_utf8(out, c);
  } else {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}
}  // namespace

std::string quote_escaped(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) append_escaped(out, next_code_point(text, pos), false);
  out += '"';
  return out;
}

std::string quote_char_escaped(std::string_view character) {
  std::string out = "'";
  for (std::size_t pos = 0; pos < character.size();) append_escaped(out, next_code_point(character, pos), true);
  out += '\'';
  return out;
}

}  // namespace korvel::registry
