/*
 * Pins the text forms of spans and bounds: which inputs parse, the exact message for each refusal,
 * and the arithmetic at the edges of the integer and clock ranges. Span cases go through
 * parse_span and back out through fmt_span, seconds and the clock conversions, which clamp instead
 * of overflowing. Bound cases go through parse_bound and then admitted_sessions, where an
 * unlimited bound gives no number.
 */
#include "records/span.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace korvel::records {
namespace {

// Ends every span refusal and is compared character for character, so a change to the parser's
// wording must be made here too.
const std::string kGrammar =
    "a span is one or more digits followed by exactly one unit letter \u2014 s, m, h or d \u2014 naming a "
    "positive duration, such as 7d, 36h, 90m or 600s";

TEST(Span, Refusals) {
  struct Case {
    std::string input, quoted, reason;
  } cases[] = {
      {"", "\"\"", "it is empty"},
      {" 5m", "\" 5m\"", "it contains a space"},
      {"5m ", "\"5m \"", "it contains a space"},
      {"5\tm", "\"5\\tm\"", "it contains a space"},
      {"5\u00a0m", "\"5\\u{a0}m\"", "it contains a space"},
      {"30", "\"30\"", "it names no unit"},
      {"30M", "\"30M\"", "'M' is not a unit letter"},
      {"30'", "\"30'\"", "'\\'' is not a unit letter"},
      {"3\x01", "\"3\\u{1}\"", "'\\u{1}' is not a unit letter"},
      {"30\u00e9", "\"30\u00e9\"", "'\u00e9' is not a unit letter"},
      {"m", "\"m\"", "it has no number before the unit"},
      {"-5m", "\"-5m\"", "a span is not signed"},
      {"+5m", "\"+5m\"", "a span is not signed"},
      {"-5", "\"-5\"", "it names no unit"},
      {"1.5h", "\"1.5h\"", "a span is a whole number"},
      {"1h30m", "\"1h30m\"", "it names more than one unit, or something that is not a number"},
      {"tenm", "\"tenm\"", "it names more than one unit, or something that is not a number"},
      {"5-m", "\"5-m\"", "it names more than one unit, or something that is not a number"},
      {"0m", "\"0m\"", "a span of zero names no duration"},
      {"00s", "\"00s\"", "a span of zero names no duration"},
      {"000d", "\"000d\"", "a span of zero names no duration"},
      {"213503982334602d", "\"213503982334602d\"", "the number is too large"},
      {"18446744073709551616s", "\"18446744073709551616s\"", "the number is too large"},
      {"307445734561825861m", "\"307445734561825861m\"", "the number is too large"},
      {"a\"b\\m", "\"a\\\"b\\\\m\"", "it names more than one unit, or something that is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_span(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), c.quoted + " is not a span: " + c.reason + "; " + kGrammar);
  }
}

TEST(Span, AcceptedFormsKeepTheirUnit) {
  // A span keeps the unit it was written in and loses only leading zeros: 600s is not turned into
  // 10m. The last four rows are the largest count each unit allows in 64 bits of seconds. For
  // days, 213503982334601 * 86400 = 18446744073709526400 fits, and one more day is refused in the
  // table above.
  struct Case {
    std::string input, printed;
    std::uint64_t seconds;
  } cases[] = {
      {"90m", "90m", 5400},
      {"007m", "7m", 420},
      {"7d", "7d", 604800},
      {"600s", "600s", 600},
      {"36h", "36h", 129600},
      {"18446744073709551615s", "18446744073709551615s", 18446744073709551615ULL},
      {"307445734561825860m", "307445734561825860m", 18446744073709551600ULL},
      {"5124095576030431h", "5124095576030431h", 18446744073709551600ULL},
      {"213503982334601d", "213503982334601d", 18446744073709526400ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_span(c.input);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(fmt_span(*r), c.printed);
    EXPECT_EQ(r->seconds(), c.seconds);
  }
}

TEST(Span, ConversionsSaturate) {
  // About 1.8e19 seconds, far beyond the roughly 9.2e9 seconds that a signed 64-bit nanosecond
  // count can hold, so each conversion must clamp to the end of its range.
  Span huge = *parse_span("213503982334601d");
  EXPECT_EQ(huge.duration(), std::chrono::nanoseconds::max());
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(huge.deadline_after(now), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(huge.before(std::chrono::system_clock::now()), std::chrono::system_clock::time_point::min());
  Span small = *parse_span("2s");
  EXPECT_EQ(small.duration(), std::chrono::seconds(2));
  EXPECT_EQ(small.deadline_after(now), now + std::chrono::seconds(2));
  auto wall = std::chrono::system_clock::now();
  EXPECT_EQ(small.before(wall), wall - std::chrono::seconds(2));
  // Clamping must start exactly at the edge: going back 2s from 1s above the minimum stops at the
  // minimum, while from 5s above it the exact answer is 3s above.
  const auto earliest = std::chrono::system_clock::time_point::min();
  EXPECT_EQ(small.before(earliest + std::chrono::seconds(1)), earliest);
  EXPECT_EQ(small.before(earliest + std::chrono::seconds(5)), earliest + std::chrono::seconds(3));
}

TEST(Bound, Forms) {
  EXPECT_TRUE(std::holds_alternative<Unlimited>(*parse_bound("unlimited")));
  EXPECT_TRUE(is_count(*parse_bound("0"), 0));
  EXPECT_TRUE(is_count(*parse_bound("007"), 7));
  EXPECT_TRUE(is_count(*parse_bound("4294967295"), 4294967295u));
  // The first value is one past the 32-bit maximum. The others show that signs, spaces, fractions
  // and any other casing of the keyword are refused, all with the same message.
  for (std::string bad : {"4294967296", "+3", "-1", " 3", "", "Unlimited", "UNLIMITED", "1.0"}) {
    SCOPED_TRACE(bad);
    auto r = parse_bound(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "\"" + bad + "\" is not a bound: write `unlimited` or a non-negative integer");
  }
  // The result is twice the 32-bit maximum, so it has to be computed in 64 bits; in 32 bits it
  // would wrap to 4294967294.
  EXPECT_EQ(admitted_sessions(4294967295u, Bound{4294967295u}), 8589934590ULL);
  EXPECT_EQ(admitted_sessions(1, Bound{Unlimited{}}), std::nullopt);
}

}  // namespace
}  // namespace korvel::records
