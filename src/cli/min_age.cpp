/*
 * Turns a decimal count of hours into whole seconds plus nanoseconds, or a refusal text quoting
 * the input; 0.5 gives 1800 s and 0 ns.
 */
#include "cli/min_age.hpp"

#include <cmath>

#include "numtext/decimal.hpp"
#include "text/text.hpp"

namespace korvel::cli {

std::variant<MinAge, std::string> parse_min_age_hours(std::string_view text) {
  std::string value(text);
  double hours = 0;
  if (!numtext::read_decimal(text::trim_white_space(text), hours)) return value + " is not a number of hours";
  double secs = hours * 3600.0;
  // The bound is 2^64; casting anything larger to uint64_t would be undefined.
  if (std::isnan(secs) || std::isinf(secs) || secs < 0.0 || secs >= 18446744073709551616.0)
    return value + " is not a number of hours at or above zero";
  double whole = std::floor(secs);
  auto s = static_cast<std::uint64_t>(whole);
  double frac_ns = std::round((secs - whole) * 1e9);
  auto ns = static_cast<std::uint64_t>(frac_ns);
  // Rounding can reach a full second, which is carried to keep nanos below 1000000000.
  if (ns >= 1000000000ull) {
    ns -= 1000000000ull;
    if (s == UINT64_MAX) return value + " is not a number of hours at or above zero";
    ++s;
  }
  return MinAge{s, static_cast<std::uint32_t>(ns)};
}

}  // namespace korvel::cli
