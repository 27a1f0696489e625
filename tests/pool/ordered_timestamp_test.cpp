/*
 * Pins which strings the pool accepts as timestamps it can order, and the exact refusal text,
 * which quotes the rejected input.
 */
#include "pool/ordered_timestamp.hpp"

#include <gtest/gtest.h>

namespace korvel::pool {
namespace {

TEST(OrderedTimestamp, OnlyTheShapeIsTested) {
  // February 30 and 25:61:61 pass, because field ranges are not checked.
  for (const char* good : {"2026-02-30T25:61:61.999Z", "2026-12-15T05:44:34.000Z"})
    EXPECT_TRUE(ordered_timestamp(good).ok()) << good;
  for (const char* bad : {"2026-12-15T05:44:34Z", "2026-12-15T05:44:34.000+01:00", "2026-12-15T05:44:34.000z",
                          "2026-12-15 05:44:34.000Z", "x"}) {
    auto r = ordered_timestamp(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(),
              "\"" + std::string(bad) + "\" is not a timestamp this build can order by (RFC3339, millisecond, UTC)");
  }
}

}  // namespace
}  // namespace korvel::pool
