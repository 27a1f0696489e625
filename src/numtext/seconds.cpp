#include "numtext/seconds.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "text/quote.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::numtext {

Result<std::optional<double>> seconds_setting(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (!raw) return std::optional<double>{};
  std::string value = utf8::lossy(raw);
  std::string_view t = text::trim_white_space(value);
  // A leading "+" is a sign like any other; hexadecimal forms are not decimal numbers.
  if (t.size() > 1 && t.front() == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  double number = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), number);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size())
    return Error::InvalidInput(fmt::format("{} must be a number of seconds, not {}", name, text::quoted(value)));
  if (!std::isfinite(number) || !(number > 0) || number > 1e9)
    return Error::InvalidInput(fmt::format(
        "{} must be a finite number of seconds above zero and at most 1000000000, the ceiling chosen so a watch's "
        "deadline is always representable, not {}",
        name, text::quoted(value)));
  return std::optional<double>(number);
}

}  // namespace korvel::numtext
