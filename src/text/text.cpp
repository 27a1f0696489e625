/*
 * Trims, joins and tests short texts for messages. The trimming functions return views into the
 * caller's text, so a result must not outlive that text. Both forms of non_blank rest on keeps,
 * which uses trim_white_space to recognise a blank text.
 */
#include "text/text.hpp"

#include "utf8/utf8.hpp"

namespace korvel::text {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {
bool ascii_white(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }
}  // namespace

std::string_view trim_white_space(std::string_view s) {
  // ASCII at both ends (nearly every line) is trimmed byte by byte; only where a byte above
  // 0x7F stands at an end is the text decoded, from the start, as before.
  {
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) < 0x80 && ascii_white(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) < 0x80 && ascii_white(static_cast<unsigned char>(s[e - 1]))) --e;
    if (b == e) return s.substr(b, 0);
    // With a non-blank ASCII character at both ends there is nothing left to trim, and the middle
    // is never decoded. Otherwise the code below starts again from the whole of s.
    if (static_cast<unsigned char>(s[b]) < 0x80 && static_cast<unsigned char>(s[e - 1]) < 0x80) return s.substr(b, e - b);
  }
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    if (!is_white_space(utf8::next(s, i))) break;
    begin = i;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    // UTF-8 is decoded forwards only, so the end is found by remembering where the last non-blank
    // character stopped. Blanks between words are passed over by the next such character.
    if (!is_white_space(utf8::next(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string join_with_count(std::span<const std::uint32_t> pids) {
  // An empty list gives "0 process(es) ()".
  std::string out = fmt::format("{} process(es) (", pids.size());
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(pids[i]);
  }
  out += ')';
  return out;
}

namespace {
bool keeps(const std::string& s) {
  // A line break anywhere refuses the text, even at its end: "abc\n" is dropped, not trimmed. The
  // trimmed view is only tested, so a text that is kept retains its outer blanks.
  return s.find_first_of("\r\n") == std::string::npos && !trim_white_space(s).empty();
}
}  // namespace

std::optional<std::string> non_blank(const std::optional<std::string>& s) {
  if (s && keeps(*s)) return s;
  return std::nullopt;
}

std::optional<std::string> non_blank(std::optional<std::string>&& s) {
  if (s && keeps(*s)) return std::move(s);
  return std::nullopt;
}

std::string_view trim_newline(std::string_view s) {
  if (!s.empty() && s.back() == '\n') {
    s.remove_suffix(1);
    // A carriage return goes only together with the line feed after it: "a\r\n" gives "a", "a\r"
    // stays, and "a\n\n" gives "a\n".
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  }
  return s;
}

std::string join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

bool all_ascii_digits(std::string_view s) {
  // Without this test an empty text would pass the loop and count as digits.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace korvel::text
