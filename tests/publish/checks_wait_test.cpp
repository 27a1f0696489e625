/*
 * Checks how long a watch waits for checks: the policy's wait applies unless an environment
 * variable overrides it. Each test sets or clears the variable through a scoped guard before
 * calling, then inspects the settings or the error.
 */
#include "publish/checks_wait.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace korvel::publish {
namespace {

using test_support::ScopedEnv;

policy::ResolvedPolicy rules_policy() {
  policy::ResolvedPolicy p;
  p.checks_wait_seconds = 3600;
  p.checks_wait_source = "rule 2 of the rules file";
  p.base_merge_source = "the shipped default";
  p.warn_on_early_lift = false;
  return p;
}

TEST(EffectiveChecksWait, UnsetKeepsTheRulesWaitAndSource) {
  // Clears the variable explicitly, so a value exported in the developer's shell cannot change the
  // result.
  ScopedEnv env("KORVEL_CHECKS_TIMEOUT_SECONDS", std::nullopt);
  auto s = effective_checks_wait(rules_policy());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->checks_wait, std::chrono::seconds(3600));
  EXPECT_EQ(s->checks_wait_source, "rule 2 of the rules file");
  EXPECT_EQ(s->base_merge_source, "the shipped default");
  EXPECT_FALSE(s->warn_on_early_lift);
}

TEST(EffectiveChecksWait, AcceptedOverrides) {
  struct Case {
    const char* value;
    // Nanoseconds hold 1.5 seconds and a billion seconds exactly, so one type serves the whole
    // table.
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {" 900 ", std::chrono::seconds(900)},
      {"1.5", std::chrono::milliseconds(1500)},
      {"1000000000", std::chrono::seconds(1000000000)},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KORVEL_CHECKS_TIMEOUT_SECONDS", c.value);
    auto s = effective_checks_wait(rules_policy());
    ASSERT_TRUE(s.ok()) << c.value << ": " << s.error().fmt();
    EXPECT_EQ(s->checks_wait, c.want) << c.value;
    EXPECT_EQ(s->checks_wait_source, "KORVEL_CHECKS_TIMEOUT_SECONDS");
  }
}

// Text that reads as a number but lies out of range gets the long message, "inf" included;
// anything else gets the short one. The limit itself is accepted above, and one more is refused
// here. The value is quoted untrimmed, with its tab escaped.
TEST(EffectiveChecksWait, RefusedOverrides) {
  const std::string range =
      "must be a finite number of seconds above zero and at most 1000000000, the ceiling chosen so a watch's deadline "
      "is always representable, not ";
  struct Case {
    const char* value;
    std::string want;
  };
  const Case cases[] = {
      {"0", range + "\"0\""},
      {"-5", range + "\"-5\""},
      {"inf", range + "\"inf\""},
      {"1000000001", range + "\"1000000001\""},
      {"soon", "must be a number of seconds, not \"soon\""},
      {" ten\t", "must be a number of seconds, not \" ten\\t\""},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KORVEL_CHECKS_TIMEOUT_SECONDS", c.value);
    auto s = effective_checks_wait(rules_policy());
    ASSERT_FALSE(s.ok()) << c.value;
    EXPECT_EQ(s.error().fmt(), "invalid input: KORVEL_CHECKS_TIMEOUT_SECONDS " + c.want);
  }
}

}  // namespace
}  // namespace korvel::publish
