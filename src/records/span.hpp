#pragma once
// Spans (a positive duration written with one unit letter) and bounds (how many
// sessions may open beyond a pool).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/error.hpp"

namespace korvel::records {

enum class SpanUnit : std::uint8_t { Seconds, Minutes, Hours, Days };

struct Span {
  std::uint64_t count = 1;  // at least 1; count * unit seconds fits 64 bits
  SpanUnit unit = SpanUnit::Seconds;

  std::uint64_t seconds() const;
  // The length as a platform duration, clamped at the largest one representable.
  std::chrono::nanoseconds duration() const;
  // `from + duration()`, clamped at the latest representable time point.
  std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from) const;
  // `from - duration()`, clamped at the earliest representable time point (which a span longer
  // than the longest duration always reaches).
  std::chrono::system_clock::time_point before(std::chrono::system_clock::time_point from) const;
  friend bool operator==(const Span&, const Span&) = default;
};

std::uint64_t unit_seconds(SpanUnit unit);
char unit_letter(SpanUnit unit);

// Gives the span or the whole refusal message.
Result<Span> parse_span(std::string_view text);
std::string fmt_span(const Span& span);

struct Unlimited {
  friend bool operator==(const Unlimited&, const Unlimited&) = default;
};
// "unlimited" or a count of 0 to 4294967295.
using Bound = std::variant<Unlimited, std::uint32_t>;

Result<Bound> parse_bound(std::string_view text);
// "unlimited" or the count in decimal.
std::string bound_text(const Bound& bound);
inline bool is_count(const Bound& b, std::uint32_t n) {
  return std::holds_alternative<std::uint32_t>(b) && std::get<std::uint32_t>(b) == n;
}
// pool + overflow computed wide; nothing for unlimited.
std::optional<std::uint64_t> admitted_sessions(std::uint32_t pool, const Bound& overflow);

}  // namespace korvel::records
