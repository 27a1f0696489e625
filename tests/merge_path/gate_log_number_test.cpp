/*
 * Checks that a log number is read only from names of the form gate-NNNN.log, giving 1 to 9999.
 */
#include <gtest/gtest.h>

#include "merge_path/merge_path_log.hpp"

namespace korvel::merge_path {
namespace {

TEST(GateLogNumber, OnlyFourDigitsAboveZero) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> want;
  };
  // The row with +001 matters because a general integer parser could accept the sign; all four
  // places must be digits.
  const Case cases[] = {
      {"gate-0001.log", 1},      {"gate-9999.log", 9999},   {"gate-0000.log", std::nullopt},
      {"gate-001.log", std::nullopt}, {"gate-00001.log", std::nullopt}, {"gate-00a1.log", std::nullopt},
      {"gate-0001.txt", std::nullopt}, {"Gate-0001.log", std::nullopt}, {"gate-+001.log", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gate_log_number(std::filesystem::path("/run/gate-logs/b") / c.name), c.want) << c.name;
}

}  // namespace
}  // namespace korvel::merge_path
