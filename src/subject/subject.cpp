#include "subject/subject.hpp"

#include <fmt/format.h>

#include <cctype>

#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::subject {

namespace {

// Line feed, carriage return, vertical tab, form feed, next line, line and paragraph separators.
bool is_line_break(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool has_line_break(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (is_line_break(utf8::next(s, i))) return true;
  return false;
}

// A control character other than a tab (line breaks are refused on their own): C0, DEL and C1.
// A terminal acts on them wherever the title is shown.
std::optional<char32_t> first_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = utf8::next(s, i);
    if (c != U'\t' && !is_line_break(c) && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) return c;
  }
  return std::nullopt;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `line` begins "{prefix}{key}:" with a key of letters, digits and hyphens, the prefix
// compared as git compares trailer keys, without regard to case.
bool reads_as_trailer(std::string_view line, std::string_view prefix) {
  if (prefix.empty() || line.size() <= prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(line[i]) != ascii_lower(prefix[i])) return false;
  std::size_t i = prefix.size();
  while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '-')) ++i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i > prefix.size() && i < line.size() && line[i] == ':';
}

}  // namespace

std::optional<Subject> Subject::of_line(std::string text) {
  if (text.empty() || text.size() > kMaxBytes || text::trim_white_space(text).size() != text.size() ||
      has_line_break(text) || first_control(text))
    return std::nullopt;
  return Subject(std::move(text));
}

std::variant<Subject, std::string> from_explicit_title(std::string_view title, std::string_view trailer_prefix) {
  std::string_view trimmed = text::trim_white_space(title);
  if (trimmed.empty()) return std::string("the explicit title is blank");
  if (trimmed.size() > kMaxBytes)
    return fmt::format("the explicit title is {} characters, over the {}-character limit", trimmed.size(), kMaxBytes);
  if (has_line_break(trimmed))
    return std::string(
        "the explicit title runs over more than one line; a title is a single line, so give the rest with --body");
  if (auto control = first_control(trimmed))
    return fmt::format("the explicit title holds the control character U+{:04X}; a title is plain text, so leave it out",
                       static_cast<std::uint32_t>(*control));
  if (reads_as_trailer(trimmed, trailer_prefix))
    return fmt::format(
        "the explicit title begins as a {} trailer, the lines korvel records its own steps with, so it would be read as "
        "one; begin it otherwise",
        trailer_prefix);
  auto made = Subject::of_line(std::string(trimmed));
  return std::move(*made);
}

}  // namespace korvel::subject
