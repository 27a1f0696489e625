/*
 * Parses a pull request number digit by digit, refusing empty text, other characters and overflow
 * alike.
 */
#include "host/review/github/change_number.hpp"

#include <fmt/format.h>

#include "text/quote.hpp"

namespace korvel::host::review::github {

Result<std::uint64_t> parse_change_number(std::string_view text) {
  auto refuse = [&] { return Error::InvalidInput(fmt::format("{} is not a pull request number", text::quoted(text))); };
  if (text.empty()) return refuse();
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return refuse();
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, which could wrap: after 1844674407370955161 a 5 still fits, a 6
    // does not.
    if (n > (UINT64_MAX - d) / 10) return refuse();
    n = n * 10 + d;
  }
  return n;
}

}  // namespace korvel::host::review::github
