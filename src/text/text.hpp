#pragma once
// Small text helpers shared by many messages: bounded lists, trimming, optional suffixes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace korvel::text {

// Unicode White_Space.
bool is_white_space(char32_t c);
// s without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view s);

// Whether `s` is one or more ASCII digits.
bool all_ascii_digits(std::string_view s);

// The words with `sep` between each two.
std::string join(const std::vector<std::string>& words, std::string_view sep);

// The text forms of the first ten items joined by ", ", then "and {n} more" when there are more.
template <class Range>
std::string list_at_most_ten(const Range& items) {
  std::string out;
  std::size_t count = 0;
  for (const auto& item : items) {
    if (count < 10) {
      if (count > 0) out += ", ";
      fmt::format_to(std::back_inserter(out), "{}", item);
    }
    ++count;
  }
  if (count > 10) fmt::format_to(std::back_inserter(out), ", and {} more", count - 10);
  return out;
}

// "{n} process(es) ({id}, {id}, …)".
std::string join_with_count(std::span<const std::uint32_t> pids);

// The text when present, not blank and on one line (no line feed, no carriage return); else absent.
std::optional<std::string> non_blank(const std::optional<std::string>& s);
std::optional<std::string> non_blank(std::optional<std::string>&& s);

// " at {value}" when present, else "".
template <class T>
std::string at_suffix(const std::optional<T>& value) {
  return value ? fmt::format(" at {}", *value) : std::string();
}

// s without one trailing line end ("\n" or "\r\n").
std::string_view trim_newline(std::string_view s);

// "{first}:{second}", laid out in the field width and alignment the format asks for.
struct ColonPair {
  std::string_view first;
  std::string_view second;
};

}  // namespace korvel::text

template <>
struct fmt::formatter<korvel::text::ColonPair> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const korvel::text::ColonPair& p, Ctx& ctx) const {
    std::string joined;
    joined.reserve(p.first.size() + 1 + p.second.size());
    joined.append(p.first).append(":").append(p.second);
    return fmt::formatter<std::string_view>::format(joined, ctx);
  }
};
