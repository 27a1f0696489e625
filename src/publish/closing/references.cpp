#include "publish/closing/references.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <optional>

#include "utf8/utf8.hpp"

namespace korvel::publish::closing {

namespace {

constexpr std::string_view kGithubHost = "github.com";
constexpr std::array<std::string_view, 9> kKeywords = {"close",   "closes",  "closed",  "fix",     "fixes",
                                                       "fixed",   "resolve", "resolves", "resolved"};

bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool unicode_alnum(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
// A keyword starts a word unless the character before it could continue one.
bool continues_word(char32_t c) { return ascii_letter(c) || ascii_digit(c) || c == '_' || unicode_alnum(c); }
bool white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool ends_token(char32_t c) {
  return white_space(c) || c == '"' || c == ')' || c == ',' || c == ';' || c == '>' || c == ']';
}

bool all_of(std::string_view s, bool (*accept)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), accept);
}
bool digit_char(char c) { return c >= '0' && c <= '9'; }
bool owner_char(char c) { return ascii_letter(static_cast<unsigned char>(c)) || digit_char(c) || c == '-'; }
bool name_char(char c) { return owner_char(c) || c == '.' || c == '_'; }

std::string lower_case_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The reference a token names, or none.
std::optional<std::string> reference_of(std::string_view token) {
  if (token.size() > 1 && token[0] == '#' && all_of(token.substr(1), digit_char)) return std::string(token);
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (!token.starts_with(scheme)) continue;
    const auto parts = split(token.substr(scheme.size()), '/');
    if (parts.size() != 5 || parts[0].empty() || !all_of(parts[1], owner_char) || !all_of(parts[2], name_char) ||
        parts[3] != "issues" || !all_of(parts[4], digit_char))
      return std::nullopt;
    if (lower_case_ascii(parts[0]) == kGithubHost)
      return std::string(parts[1]) + "/" + std::string(parts[2]) + "#" + std::string(parts[4]);
    return std::string(token);
  }
  const auto hash = token.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  const auto path = token.substr(0, hash);
  const auto number = token.substr(hash + 1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (!all_of(path.substr(0, slash), owner_char) || !all_of(path.substr(slash + 1), name_char) ||
      !all_of(number, digit_char))
    return std::nullopt;
  return std::string(token);
}

std::string unicode_lower(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
  return out;
}

// A reference whose keyword begins at `start` and ends before `end`, or none.
std::optional<ClosingReference> reference_after(std::string_view line, std::size_t start, std::size_t end,
                                                std::size_t& resume) {
  const auto word = lower_case_ascii(line.substr(start, end - start));
  if (std::find(kKeywords.begin(), kKeywords.end(), word) == kKeywords.end()) return std::nullopt;
  std::size_t i = end;
  if (i < line.size() && line[i] == ':') ++i;
  while (i < line.size()) {
    std::size_t next = i;
    const char32_t c = utf8::next(line, next);
    if (!white_space(c)) break;
    i = next;
  }
  if (i == end) return std::nullopt;
  const std::size_t token_start = i;
  while (i < line.size()) {
    std::size_t next = i;
    if (ends_token(utf8::next(line, next))) break;
    i = next;
  }
  std::string_view token = line.substr(token_start, i - token_start);
  while (!token.empty() && (token.back() == '.' || token.back() == '!' || token.back() == '?' || token.back() == ':'))
    token.remove_suffix(1);
  auto reference = reference_of(token);
  if (!reference) return std::nullopt;
  resume = i;
  std::string keyword = word;
  keyword[0] = static_cast<char>(keyword[0] - 'a' + 'A');
  return ClosingReference{std::move(keyword), std::move(*reference)};
}

void scan_line(std::string_view line, std::vector<ClosingReference>& found) {
  std::size_t i = 0;
  std::optional<char32_t> before;
  while (i < line.size()) {
    std::size_t next = i;
    const char32_t c = utf8::next(line, next);
    if (!ascii_letter(c) || (before && continues_word(*before))) {
      before = c;
      i = next;
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && ascii_letter(static_cast<unsigned char>(line[end]))) ++end;
    std::size_t resume = end;
    if (auto ref = reference_after(line, i, end, resume)) {
      found.push_back(std::move(*ref));
      // What ends a token is a single character; step back onto it so it counts as "before".
      before = std::nullopt;
      if (resume > end) {
        std::size_t back = resume;
        while (back > 0 && (static_cast<unsigned char>(line[back - 1]) & 0xC0) == 0x80) --back;
        if (back > 0) {
          std::size_t k = back - 1;
          before = utf8::next(line, k);
        }
      }
      i = resume;
      continue;
    }
    before = static_cast<char32_t>(static_cast<unsigned char>(line[end - 1]));
    i = end;
  }
}

}  // namespace

std::vector<ClosingReference> closing_references(const std::vector<std::string>& messages) {
  std::vector<ClosingReference> all;
  for (const auto& message : messages) {
    for (std::string_view line : split(message, '\n')) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      scan_line(line, all);
    }
  }
  std::vector<ClosingReference> kept;
  std::vector<std::string> seen;
  for (auto& ref : all) {
    auto key = unicode_lower(ref.reference);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    kept.push_back(std::move(ref));
  }
  return kept;
}

std::string with_detail_lines(std::string_view text, const std::vector<std::string>& lines) {
  std::string out(text);
  if (lines.empty()) return out;
  out += "\n\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace korvel::publish::closing
