#pragma once
// The reader of sweep's minimum age, given in hours on the command line.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace korvel::cli {

struct MinAge {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // below 1000000000
  friend bool operator==(const MinAge&, const MinAge&) = default;
};

// A number of hours (trimmed, read as a decimal floating-point number) as a duration,
// or the refusal text.
std::variant<MinAge, std::string> parse_min_age_hours(std::string_view text);

}  // namespace korvel::cli
