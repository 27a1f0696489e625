/*
 * Turns a count of seconds into words by integer division, so units round down: 3659 gives "1
 * hour(s)" and 3660 gives "1 hour(s) 1 minute(s)".
 */
#include "gate_run/duration_words.hpp"

#include <fmt/format.h>

namespace korvel::gate_run {

std::string duration_words(std::uint64_t seconds) {
  const std::uint64_t hours = seconds / 3600;
  const std::uint64_t minutes = (seconds % 3600) / 60;
  if (seconds < 60) return fmt::format("{} second(s)", seconds);
  if (seconds < 3600) return fmt::format("{} minute(s)", minutes);
  if (seconds % 3600 < 60) return fmt::format("{} hour(s)", hours);
  return fmt::format("{} hour(s) {} minute(s)", hours, minutes);
}

}  // namespace korvel::gate_run
