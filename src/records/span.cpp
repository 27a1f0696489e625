/*
 * Parses, prints and applies spans such as 36h, and parses and prints bounds. parse_span checks
 * that the count is positive and that its seconds fit 64 bits; seconds() multiplies on the
 * strength of that, duration() clamps the result to nanoseconds, and deadline_after and before
 * shift a time point by it, clamping again. Bounds share parse_digits with spans under a smaller
 * maximum, and admitted_sessions adds one to a pool.
 */
#include "records/span.hpp"

#include <fmt/format.h>

#include <limits>

#include "text/quote.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::records {

std::uint64_t unit_seconds(SpanUnit unit) {
  switch (unit) {
    case SpanUnit::Seconds: return 1;
    case SpanUnit::Minutes: return 60;
    case SpanUnit::Hours: return 3600;
    case SpanUnit::Days: return 86400;
  }
  // Reached only for a value outside the enumeration. The result must stay nonzero, because
  // parse_span divides by it.
  return 1;
}

char unit_letter(SpanUnit unit) {
  switch (unit) {
    case SpanUnit::Seconds: return 's';
    case SpanUnit::Minutes: return 'm';
    case SpanUnit::Hours: return 'h';
    case SpanUnit::Days: return 'd';
  }
  return 's';
}

// Does not check for overflow: a Span built by hand must keep the limit that parse_span enforces.
std::uint64_t Span::seconds() const { return count * unit_seconds(unit); }

std::chrono::nanoseconds Span::duration() const {
  using ns = std::chrono::nanoseconds;
  // 9223372036 whole seconds fit the 64-bit nanosecond count. 106751d is 9223286400 s and converts
  // exactly; 106752d is 9223372800 s and clamps. Comparing in seconds comes first because the
  // multiplication below would overflow.
  constexpr std::uint64_t max_seconds = static_cast<std::uint64_t>(ns::max().count()) / 1000000000ULL;
  std::uint64_t s = seconds();
  if (s >= max_seconds) return ns::max();
  return ns(static_cast<ns::rep>(s) * 1000000000LL);
}

std::chrono::steady_clock::time_point Span::deadline_after(std::chrono::steady_clock::time_point from) const {
  using tp = std::chrono::steady_clock::time_point;
  auto d = std::chrono::duration_cast<tp::duration>(duration());
  // max() - from is evaluated only for a point after the epoch, as subtracting a negative one
  // would overflow. At or before the epoch, from + d cannot pass max().
  if (from.time_since_epoch() > tp::duration::zero() && d > tp::max() - from) return tp::max();
  return from + d;
}

std::chrono::system_clock::time_point Span::before(std::chrono::system_clock::time_point from) const {
  using tp = std::chrono::system_clock::time_point;
  auto d = std::chrono::duration_cast<tp::duration>(duration());
  // A span clamped at the longest duration reaches back past every time point. The duration is
  // never negative, so min() + d cannot overflow where from - min() would.
  if (d == tp::duration::max() || from < tp::min() + d) return tp::min();
  return from - d;
}

namespace {

const char* const kSpanGrammar =
    "a span is one or more digits followed by exactly one unit letter \u2014 s, m, h or d \u2014 naming a "
    "positive duration, such as 7d, 36h, 90m or 600s";

Error span_refusal(std::string_view text, std::string_view reason) {
  return Error::InvalidInput(fmt::format("{} is not a span: {}; {}", text::quoted(text), reason, kSpanGrammar));
}

bool contains_white_space(std::string_view text) {
  // utf8::next moves pos past one whole character, so multi-byte characters are tested as a unit.
  for (std::size_t pos = 0; pos < text.size();)
    if (text::is_white_space(utf8::next(text, pos))) return true;
  return false;
}

// Accepts ASCII digits only, leading zeros included, and needs max to be at least 9 so that max -
// d cannot wrap. On false, value may hold a partial result.
bool parse_digits(std::string_view digits, std::uint64_t max, std::uint64_t& value) {
  if (digits.empty()) return false;
  value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + d <= max without computing it. With max 4294967295 and value 429496729, a
    // 5 passes (4294967290 / 10 is 429496729) and a 6 fails (4294967289 / 10 is 429496728).
    if (value > (max - d) / 10) return false;
    value = value * 10 + d;
  }
  return true;
}

}  // namespace

Result<Span> parse_span(std::string_view text) {
  if (text.empty()) return span_refusal(text, "it is empty");
  if (contains_white_space(text)) return span_refusal(text, "it contains a space");
  // The last whole character picks the unit.
  std::size_t last = 0;
  // Stops with last at the start of the final character, not the final byte, so a multi-byte unit
  // is quoted whole in the refusal.
  for (std::size_t pos = 0; pos < text.size();) {
    last = pos;
    utf8::next(text, pos);
  }
  std::string_view unit_text = text.substr(last);
  SpanUnit unit;
  if (unit_text == "s") unit = SpanUnit::Seconds;
  else if (unit_text == "m") unit = SpanUnit::Minutes;
  else if (unit_text == "h") unit = SpanUnit::Hours;
  else if (unit_text == "d") unit = SpanUnit::Days;
  else if (unit_text.size() == 1 && unit_text[0] >= '0' && unit_text[0] <= '9')
    return span_refusal(text, "it names no unit");
  else {
    std::size_t at = 0;
    return span_refusal(text, text::quoted_char(utf8::next(unit_text, at)) + " is not a unit letter");
  }
  std::string_view number = text.substr(0, last);
  if (number.empty()) return span_refusal(text, "it has no number before the unit");
  // The specific refusals come before the general one: -5d is signed, 1.5h is not whole, and 1h30m
  // leaves "1h30", which falls to the loop below.
  if (number[0] == '-' || number[0] == '+') return span_refusal(text, "a span is not signed");
  if (number.find('.') != std::string_view::npos) return span_refusal(text, "a span is a whole number");
  for (char c : number)
    if (c < '0' || c > '9')
      return span_refusal(text, "it names more than one unit, or something that is not a number");
  std::uint64_t count = 0;
  // The number is known to be nonempty and all digits here, so a failure can only mean overflow.
  if (!parse_digits(number, std::numeric_limits<std::uint64_t>::max(), count))
    return span_refusal(text, "the number is too large");
  if (count == 0) return span_refusal(text, "a span of zero names no duration");
  // Keeps seconds() within 64 bits: for days the largest count is 213503982334601.
  if (count > std::numeric_limits<std::uint64_t>::max() / unit_seconds(unit))
    return span_refusal(text, "the number is too large");
  return Span{count, unit};
}

// Gives back what parse_span read, except that leading zeros are gone: 007d becomes 7d.
std::string fmt_span(const Span& span) { return fmt::format("{}{}", span.count, unit_letter(span.unit)); }

Result<Bound> parse_bound(std::string_view text) {
  if (text == "unlimited") return Bound{Unlimited{}};
  std::uint64_t value = 0;
  // The 32-bit maximum makes the cast lossless. Empty text, a sign and 4294967296 all fail here
  // and share one refusal.
  if (parse_digits(text, std::numeric_limits<std::uint32_t>::max(), value))
    return Bound{static_cast<std::uint32_t>(value)};
  return Error::InvalidInput(fmt::format("{} is not a bound: write `unlimited` or a non-negative integer",
                                         text::quoted(text)));
}

std::string bound_text(const Bound& bound) {
  if (std::holds_alternative<Unlimited>(bound)) return "unlimited";
  return std::to_string(std::get<std::uint32_t>(bound));
}

std::optional<std::uint64_t> admitted_sessions(std::uint32_t pool, const Bound& overflow) {
  if (std::holds_alternative<Unlimited>(overflow)) return std::nullopt;
  // Widened before adding: a pool of 4294967295 with overflow 1 gives 4294967296 instead of
  // wrapping to 0.
  return std::uint64_t{pool} + std::get<std::uint32_t>(overflow);
}

}  // namespace korvel::records
