/*
 * Turns text into a pull request number, checking for plain digits first and leaving overflow to
 * std::from_chars.
 */
#include "host/review/github.hpp"

#include <fmt/format.h>

#include <charconv>

#include "text/quote.hpp"

namespace korvel::review::github {

Result<std::uint64_t> parse_change_number(std::string_view text) {
  std::uint64_t n = 0;
  bool digits = !text.empty();
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // 18446744073709551616 passes the digit check but fails here, one above the 64-bit maximum.
    if (ec == std::errc() && end == text.data() + text.size()) return n;
  }
  return Error::InvalidInput(fmt::format("{} is not a pull request number", text::quoted(text)));
}

}  // namespace korvel::review::github
