/*
 * Checks that a number of seconds is worded in hours and minutes, with seconds shown only below
 * one minute.
 */
#include "gate_run/duration_words.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace korvel::gate_run {
namespace {

TEST(DurationWords, LargestUnitsWithSpareSecondsDropped) {
  struct Case {
    std::uint64_t seconds;
    const char* want;
  };
  // Zero minutes are left out, so 3659 is just one hour. The largest value divides into
  // 5124095576030431 hours with 15 seconds dropped.
  const Case cases[] = {
      {0, "0 second(s)"},
      {59, "59 second(s)"},
      {60, "1 minute(s)"},
      {61, "1 minute(s)"},
      {3599, "59 minute(s)"},
      {3600, "1 hour(s)"},
      {3659, "1 hour(s)"},
      {3660, "1 hour(s) 1 minute(s)"},
      {7199, "1 hour(s) 59 minute(s)"},
      {90000, "25 hour(s)"},
      {std::numeric_limits<std::uint64_t>::max(), "5124095576030431 hour(s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_words(c.seconds), c.want) << c.seconds;
}

}  // namespace
}  // namespace korvel::gate_run
