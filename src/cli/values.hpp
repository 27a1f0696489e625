#pragma once
// Value readers the grammar runs while parsing, and the value types they produce.
//
// Span, bound and the URL check stand in for the registry's readers and the URL parser
// until those modules are on main; the grammar reaches them only through these names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvel::cli {

// A positive duration: a count of one unit (s, m, h or d).
struct Span {
  std::uint64_t count = 0;
  char unit = 's';
  std::uint64_t seconds() const;
  friend bool operator==(const Span&, const Span&) = default;
};

// An overflow bound: unlimited, or a count.
struct Bound {
  std::optional<std::uint32_t> count;  // none: unlimited
  bool unlimited() const { return !count.has_value(); }
  friend bool operator==(const Bound&, const Bound&) = default;
};

// The span reader: a Span, or the whole refusal text.
std::variant<Span, std::string> parse_span(std::string_view text);
// The bound reader: a Bound, or the whole refusal text.
std::variant<Bound, std::string> parse_bound(std::string_view text);
// An absolute URL check: the text unchanged, or the refusal reason.
std::variant<std::string, std::string> parse_absolute_url(std::string_view text);

}  // namespace korvel::cli
