/*
 * Turns the text of a seconds setting into a number in two steps: seconds_number only parses, so
 * infinity, NaN, zero and negative values pass it, and seconds_setting then bounds the result. An
 * unset variable is a success holding no number, while one whose text is no number is an error.
 */
#include "numtext/seconds.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "numtext/decimal.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::numtext {

std::optional<double> seconds_number(std::string_view value) {
  const std::string text = utf8::lossy(value);
  double number = 0;
  if (!read_decimal(text::trim_white_space(text), number)) return std::nullopt;
  return number;
}

Error not_seconds(std::string_view name, std::string_view value) {
  return Error::InvalidInput(fmt::format("{} must be a number of seconds, not {}", name, text::quoted(utf8::lossy(value))));
}

Result<std::optional<double>> seconds_setting(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (!raw) return std::optional<double>{};
  const std::optional<double> number = seconds_number(raw);
  if (!number) return not_seconds(name, raw);
  // NaN fails isfinite, as does "1e999", which parses as infinity; exactly 1000000000 is accepted.
  if (!std::isfinite(*number) || !(*number > 0) || *number > 1e9)
    return Error::InvalidInput(fmt::format(
        "{} must be a finite number of seconds above zero and at most 1000000000, the ceiling chosen so a watch's "
        "deadline is always representable, not {}",
        name, text::quoted(utf8::lossy(raw))));
  return std::optional<double>(*number);
}

}  // namespace korvel::numtext
