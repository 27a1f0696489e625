/*
 * Reads time limits from environment variables, in seconds, with a fallback for an unset variable.
 * All of them must be finite and above zero; the two git limits must also survive conversion to
 * nanoseconds and end at a time the clock can express.
 */
#include "app/settings_seam.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include "numtext/decimal.hpp"
#include "quoting/quoting.hpp"

namespace korvel::app::seam {

namespace {

Result<double> read_seconds(const char* variable, double fallback, bool bounded) {
  const char* raw = std::getenv(variable);
  if (!raw) return fallback;
  std::string value(raw);
  double n = 0;
  if (!numtext::read_decimal(quoting::trim(value), n))
    return Error::InvalidInput(std::string(variable) + " must be a number of seconds, not " + quoting::quoted(value));
  bool fine = std::isfinite(n) && n > 0.0;
  if (bounded) {
    // Rounded to whole nanoseconds the wait must be above zero and reachable from now.
    double ns = std::round(n * 1e9);
    // The largest nanosecond count less the time already elapsed since the epoch: the longest wait
    // whose end still fits that count.
    double headroom = static_cast<double>(std::chrono::nanoseconds::max().count()) -
                      static_cast<double>(std::chrono::system_clock::now().time_since_epoch() /
                                          std::chrono::nanoseconds(1));
    // A value of 0.0000000004 is above zero but rounds to 0 ns and is refused; 0.0000000006 rounds
    // to 1 ns and passes.
    fine = fine && n < 18446744073709551616.0 && ns >= 1.0 && ns < headroom;
    if (!fine)
      return Error::InvalidInput(std::string(variable) +
                                 " must be a finite number of seconds above zero, and short enough to be waited out "
                                 "from now, not " +
                                 quoting::quoted(value));
  } else if (!fine) {
    return Error::InvalidInput(std::string(variable) + " must be a finite number of seconds above zero, not " +
                               quoting::quoted(value));
  }
  return n;
}

}  // namespace

Result<double> git_timeout_setting(bool hook) {
  return hook ? read_seconds("KORVEL_GIT_HOOK_TIMEOUT", 5400, true) : read_seconds("KORVEL_GIT_TIMEOUT", 600, true);
}

Result<double> lock_timeout() { return read_seconds("KORVEL_LOCK_TIMEOUT_SECONDS", 900, false); }

}  // namespace korvel::app::seam
