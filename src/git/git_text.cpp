/*
 * Helpers that check, clean, split and parse text as git prints it, without assuming it is valid
 * UTF-8. The local decoder carries lossy_text and trim_end_view, while validity, two-sided
 * trimming and quoting go to the shared text libraries. The views from trim_end_view, split_lines
 * and split_all point into the caller's text, which must outlive them.
 */
#include "git/git_text.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "text/quote.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::git {

namespace {

// Decodes one code point at `i`; returns its length, or 0 when the sequence is invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) { cp = c; return 1; }
  std::size_t len;
  char32_t min;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  // Checked before the loop reads on, so a sequence cut off at the end never reads past the view.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The minimum refuses overlong forms: C0 AF would decode to 0x2F, which is below 0x80.
  // Surrogates and values past the Unicode range are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space code point ending at `end` (exclusive), or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    char32_t cp;
    // The sequence must fill exactly the bytes up to end. For E3 80 80 (U+3000) lengths 1 and 2
    // start on a continuation byte and fail, and length 3 matches.
    if (decode(s, end - len, cp) == len) return is_space(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  return utf8::valid(bytes);
}

std::string lossy_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t n = decode(bytes, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so each byte of a broken sequence gets its own mark: E2 82 before "A"
      // gives two U+FFFD, then "A".
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_end_view(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(0, end);
}

std::string_view trim_view(std::string_view text) {
  return text::trim_white_space(text);
}

std::string trimmed_text(std::string_view text) { return std::string(trim_view(text)); }

std::string debug_quoted(std::string_view text) {
  return text::quoted(text);
}

bool is_object_id(std::string_view text) {
  // The lengths of SHA-1 and SHA-256 names in hex. Only the form is tested, not whether such an
  // object exists.
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A final line feed adds no empty line: "a\n\nb\n" gives "a", "" and "b", and empty text gives no
// lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    // A CR goes only as part of CR LF; on a last line without a line feed it stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Unlike split_lines this keeps the piece after the last separator: "a," gives "a" and "", and
// empty text gives one empty piece.
std::vector<std::string_view> split_all(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = text.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, p - start));
    start = p + 1;
  }
}

std::vector<std::string> nul_fields(std::string_view text) {
  std::vector<std::string> out;
  for (auto piece : split_all(text, '\0')) {
    // Drops the empty piece after a closing NUL, but also empty fields in between, so positions
    // are not kept.
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// Takes one leading '+' but needs a digit after it; on failure out is left unchanged.
bool parse_u64(std::string_view text, unsigned long long& out) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently:
    // 18446744073709551615 passes, and the same number ending in 6 is refused.
    if (v > (~0ULL - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

std::optional<std::string> read_text_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Asks the input stream, not ss: inserting an empty file sets the fail bit on ss, yet must give
  // empty text rather than nothing.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Arguments are joined without quoting, so one that holds a blank looks like two; the label is for
// reading, not for running.
std::string command_label(const std::vector<std::string>& args) { return "git " + join(args, " "); }

}  // namespace korvel::git
