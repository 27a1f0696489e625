#include "subject/subject.hpp"

#include <fmt/format.h>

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

}  // namespace

std::optional<Subject> Subject::of_line(std::string text) {
  if (text.empty() || text.size() > kMaxBytes || text::trim_white_space(text).size() != text.size() ||
      has_line_break(text) || first_control(text))
    return std::nullopt;
  return Subject(std::move(text));
}

std::variant<Subject, std::string> from_explicit_title(std::string_view title) {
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
  auto made = Subject::of_line(std::string(trimmed));
  return std::move(*made);
}

}  // namespace korvel::subject
