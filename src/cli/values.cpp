/*
 * Turns command-line text into typed values: a duration, an overflow bound, or a checked absolute
 * URL. Each reader is a pure function that returns either the value or a text saying why it was
 * refused, and the first rule broken decides that text. The span and bound readers do their own
 * digit arithmetic and test the range before a result can wrap or be narrowed. The URL reader
 * checks only the scheme and, for a few web schemes, that a host is present.
 */
#include "cli/values.hpp"

#include "quoting/quoting.hpp"

namespace korvel::cli {

using quoting::decode_utf8;
using quoting::is_unicode_space;
using quoting::quoted;
using quoting::quoted_char;

namespace {
constexpr std::string_view kSpanRule =
    "a span is one or more digits followed by exactly one unit letter \xE2\x80\x94 s, m, h or d \xE2\x80\x94 naming a "
    "positive duration, such as 7d, 36h, 90m or 600s";

// Every character other than s, m and h counts as a day here, so parse_span checks is_unit before
// it calls this.
std::uint64_t unit_seconds(char u) {
  switch (u) {
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    default: return 86400;
  }
}

bool is_unit(char c) { return c == 's' || c == 'm' || c == 'h' || c == 'd'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::uint64_t Span::seconds() const { return count * unit_seconds(unit); }

std::variant<Span, std::string> parse_span(std::string_view text) {
  auto refuse = [&](std::string reason) -> std::variant<Span, std::string> {
    return quoted(text) + " is not a span: " + reason + "; " + std::string(kSpanRule);
  };
  if (text.empty()) return refuse("it is empty");
  // The loop has no step of its own because decode_utf8 advances i past one whole character. When
  // it ends, last_start is the first byte of the last character, so a multi-byte ending is quoted
  // whole in the refusal rather than cut.
  std::size_t last_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    last_start = i;
    if (is_unicode_space(decode_utf8(text, i))) return refuse("it contains a space");
  }
  std::string_view last = text.substr(last_start);
  // "90" ends in a digit and gets the missing-unit text, while "90x" falls to the next line and
  // has its x quoted.
  if (last.size() == 1 && is_digit(last[0])) return refuse("it names no unit");
  if (!(last.size() == 1 && is_unit(last[0]))) return refuse(quoted_char(last) + " is not a unit letter");
  std::string_view number = text.substr(0, last_start);
  if (number.empty()) return refuse("it has no number before the unit");
  if (number[0] == '-' || number[0] == '+') return refuse("a span is not signed");
  if (number.find('.') != std::string_view::npos) return refuse("a span is a whole number");
  // "1h30m" stops here: the text before the final m is "1h30", and its h is no digit. The loop
  // below relies on this, since it subtracts '0' without checking.
  for (char c : number)
    if (!is_digit(c)) return refuse("it names more than one unit, or something that is not a number");
  std::uint64_t count = 0;
  for (char c : number) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so count never wraps. With count at 1844674407370955161 a next
    // digit of 5 still fits, giving exactly UINT64_MAX, and a 6 is refused.
    if (count > (UINT64_MAX - d) / 10) return refuse("the number is too large");
    count = count * 10 + d;
  }
  // Keeps Span::seconds() from overflowing for every span returned here. For days the largest
  // count accepted is 213503982334601.
  if (count > UINT64_MAX / unit_seconds(last[0])) return refuse("the number is too large");
  if (count == 0) return refuse("a span of zero names no duration");
  return Span{count, last[0]};
}

std::variant<Bound, std::string> parse_bound(std::string_view text) {
  if (text == "unlimited") return Bound{};
  bool ok = !text.empty();
  std::uint64_t n = 0;
  for (char c : text) {
    if (!is_digit(c)) {
      ok = false;
      break;
    }
    // n is at most 0xFFFFFFFF before this step, so the product fits in 64 bits and the test below
    // sees the true value: 4294967295 passes and 4294967296 does not. Leading zeros are accepted,
    // so "007" reads as 7.
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) {
      ok = false;
      break;
    }
  }
  if (!ok) return quoted(text) + " is not a bound: write `unlimited` or a non-negative integer";
  return Bound{static_cast<std::uint32_t>(n)};
}

// Both alternatives are std::string, so only the index tells them apart: 0 holds the accepted text
// and 1 the refusal. That is why each return names its index; constructing from a plain string
// would be ambiguous.
std::variant<std::string, std::string> parse_absolute_url(std::string_view text) {
  // An absolute URL starts with a scheme: an ASCII letter, then letters, digits, '+', '-' or '.', then ':'.
  // Leading and trailing C0 controls and spaces are ignored, as URL parsers do.
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string_view t = text.substr(b, e - b);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::size_t i = 0;
  if (t.empty() || !alpha(t[0])) return std::variant<std::string, std::string>(std::in_place_index<1>, "relative URL without a base");
  while (i < t.size() && (alpha(t[i]) || is_digit(t[i]) || t[i] == '+' || t[i] == '-' || t[i] == '.')) ++i;
  if (i >= t.size() || t[i] != ':')
    return std::variant<std::string, std::string>(std::in_place_index<1>, "relative URL without a base");
  std::string_view scheme = t.substr(0, i);
  std::string_view rest = t.substr(i + 1);
  std::string lower;
  for (char c : scheme) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  bool special = lower == "http" || lower == "https" || lower == "ws" || lower == "wss" || lower == "ftp";
  if (special) {
    std::size_t h = 0;
    while (h < rest.size() && (rest[h] == '/' || rest[h] == '\\')) ++h;
    std::size_t end = rest.find_first_of("/\\?#", h);
    std::string_view authority = rest.substr(h, end == std::string_view::npos ? std::string_view::npos : end - h);
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::size_t colon = authority.find(':');
    if (authority.substr(0, colon).empty())
      return std::variant<std::string, std::string>(std::in_place_index<1>, "empty host");
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::string(text));
}

}  // namespace korvel::cli
