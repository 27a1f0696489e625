#include "publish/watch_context.hpp"

#include <gtest/gtest.h>

#include "publish/watch_world.hpp"
#include "support/scoped_env.hpp"

namespace korvel::publish {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;

struct TimesCase {
  const char* name;
  std::optional<std::string> timeout;
  std::optional<std::string> poll;
  std::chrono::nanoseconds want_timeout;
  std::chrono::nanoseconds want_poll;
  std::chrono::nanoseconds want_quiet;
};

class WatchTimesTest : public ::testing::TestWithParam<TimesCase> {};

TEST_P(WatchTimesTest, ReadsEachSettingOverItsDefault) {
  const auto& c = GetParam();
  ScopedEnv env;
  env.set("KORVEL_CHECKS_TIMEOUT_SECONDS", c.timeout);
  env.set("KORVEL_CHECKS_POLL_SECONDS", c.poll);
  auto times = watch_times(1800s);
  ASSERT_TRUE(times.ok()) << times.error().fmt();
  EXPECT_EQ(times->timeout, c.want_timeout);
  EXPECT_EQ(times->poll, c.want_poll);
  EXPECT_EQ(times->quiet, c.want_quiet);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, WatchTimesTest,
    ::testing::Values(TimesCase{"neither_set", std::nullopt, std::nullopt, 1800s, 30s, 300s},
                      TimesCase{"poll_of_five", std::nullopt, "5", 1800s, 5s, 50s},
                      TimesCase{"timeout_with_blanks", " 900 ", std::nullopt, 900s, 30s, 300s},
                      TimesCase{"fractions", "1.5", "0.25", 1500ms, 250ms, 2500ms},
                      // Ten polls of the ceiling do not fit in nanoseconds: the quiet interval
                      // is the longest there is rather than a wrapped, negative one.
                      TimesCase{"ceiling", "1000000000", "1000000000", std::chrono::seconds(1'000'000'000),
                                std::chrono::seconds(1'000'000'000), std::chrono::nanoseconds::max()}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
  const char* variable;
  const char* value;
  const char* says;
};

class WatchTimesRefusalTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(WatchTimesRefusalTest, ASetValueThatIsNoSoundWaitIsInvalidInput) {
  const auto& c = GetParam();
  ScopedEnv env;
  env.set("KORVEL_CHECKS_TIMEOUT_SECONDS", std::nullopt);
  env.set("KORVEL_CHECKS_POLL_SECONDS", std::nullopt);
  env.set(c.variable, std::string(c.value));
  auto times = watch_times(60s);
  ASSERT_FALSE(times.ok());
  EXPECT_EQ(times.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(times.error().message().find(std::string(c.variable) + c.says), std::string::npos) << times.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Settings, WatchTimesRefusalTest,
    ::testing::Values(BadCase{"KORVEL_CHECKS_POLL_SECONDS", "0", " must be a finite number of seconds above zero"},
                      BadCase{"KORVEL_CHECKS_POLL_SECONDS", "nan", " must be a finite number of seconds above zero"},
                      BadCase{"KORVEL_CHECKS_POLL_SECONDS", "soon", " must be a number of seconds, not \"soon\""},
                      BadCase{"KORVEL_CHECKS_TIMEOUT_SECONDS", "1e10", " must be a finite number of seconds above zero"},
                      BadCase{"KORVEL_CHECKS_TIMEOUT_SECONDS", "-5", " must be a finite number of seconds above zero"}));

TEST(CheckWatchTest, HoldsThePublicationsChangeTimesAndHookWithItsStartTakenNow) {
  ScopedEnv env;
  env.set("KORVEL_CHECKS_TIMEOUT_SECONDS", std::nullopt);
  env.set("KORVEL_CHECKS_POLL_SECONDS", "5");
  test_support::ScriptedHost host;
  host::ChangeRequest change{"7", *url::parse("https://github.com/o/n/pull/7"), "h0", "main"};
  const std::chrono::steady_clock::time_point start{std::chrono::hours(3)};
  WatchClock clock;
  clock.now = [&] { return start; };
  clock.wall_now = [] { return std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456)); };
  int asked = 0;
  WatchPublication publication{600s, false, [&] { return ++asked > 1; }};

  auto watch = check_watch(publication, host, change, "h1", clock);
  ASSERT_TRUE(watch.ok()) << watch.error().fmt();
  EXPECT_EQ(watch->time_limit, 600s);
  EXPECT_EQ(watch->poll_interval, 5s);
  EXPECT_EQ(watch->quiet_period, 50s);
  EXPECT_EQ(watch->watch_start, start);
  EXPECT_EQ(watch->started_time, std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)))
      << "the start time is kept in whole milliseconds";
  EXPECT_EQ(watch->host, &host);
  EXPECT_EQ(watch->change, change);
  EXPECT_EQ(watch->head, "h1") << "the pushed commit, not the head the host reported on opening";
  EXPECT_FALSE(watch->warn_on_early_lift);
  EXPECT_FALSE(watch->cancelled());
  EXPECT_TRUE(watch->cancelled()) << "the publication's own hook is asked";
  EXPECT_FALSE(watch->required.has_value()) << "nothing is asked of the host yet";
  EXPECT_EQ(host.declaration_reads, 0);
}

TEST(CheckWatchTest, ABadWaitSettingStopsItsBuilding) {
  ScopedEnv env("KORVEL_CHECKS_POLL_SECONDS", "0");
  test_support::ScriptedHost host;
  auto watch = check_watch(WatchPublication{}, host, host::ChangeRequest{}, "h1");
  ASSERT_FALSE(watch.ok());
  EXPECT_EQ(watch.error().kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace korvel::publish
