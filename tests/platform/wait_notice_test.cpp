// What a long wait says on standard error, driven by a clock the test moves.
#include "platform/wait_notice.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = WaitNotice::Clock;

// Each minute is counted from the last line said, not from the start. In the row with a 1s quiet
// moment, the first line comes at 1.2s, so 61s is still too early and 62s speaks. In the unquiet
// row, 60s speaks, 90s is only 30s later, and 150s speaks again.
TEST(WaitNotice, SaysWhenItStartsThenOnceAMinute) {
  struct Row {
    std::string name;
    std::optional<std::chrono::nanoseconds> limit;
    std::chrono::nanoseconds quiet;
    std::vector<std::chrono::nanoseconds> ticks;  // since the start
    std::vector<std::string> said;
  };
  const std::string start = "korvel: waiting for the thing: looking every 30s, ";
  const std::vector<Row> rows = {
      {"a short wait says nothing", 5s, 0s, {0s, 4s, 61s}, {}},
      {"a wait says when it starts and each minute after",
       3600s,
       0s,
       {0s, 30s, 59s, 60s, 90s, 150s},
       {start + "for at most 3600s", "korvel: still waiting for the thing: 60s of at most 3600s so far",
        "korvel: still waiting for the thing: 150s of at most 3600s so far"}},
      {"a wait over within its quiet moment says nothing", 900s, 1s, {0s, 500ms}, {}},
      {"a wait past its quiet moment says so then",
       900s,
       1s,
       {0s, 500ms, 1200ms, 61s, 62s},
       {start + "for at most 900s", "korvel: still waiting for the thing: 62s of at most 900s so far"}},
      {"a wait with no limit says so",
       std::nullopt,
       0s,
       {0s, 60s},
       {start + "with no time limit", "korvel: still waiting for the thing: 60s so far"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> said;
    // The clock's zero point serves as the start, as only differences from `t0` matter; no real
    // time passes in these tests.
    const Clock::time_point t0{};
    WaitNotice notice("the thing", "looking every 30s", row.limit, t0, row.quiet,
                      [&](const std::string& line) { said.push_back(line); });
    for (auto tick : row.ticks) notice.tick(t0 + tick);
    EXPECT_EQ(said, row.said);
  }
}

// Whole seconds are written without a fraction, times below a second in milliseconds, and mixed
// ones as decimal seconds.
TEST(WaitNotice, NamesDurationsAsALineReadsThem) {
  EXPECT_EQ(WaitNotice::duration_text(30s), "30s");
  EXPECT_EQ(WaitNotice::duration_text(20ms), "20ms");
  EXPECT_EQ(WaitNotice::duration_text(1500ms), "1.5s");
  EXPECT_EQ(WaitNotice::duration_text(0s), "0s");
}

TEST(WaitNotice, TheNextLineIsDueAfterTheQuietMomentThenEachMinute) {
  const Clock::time_point t0{};
  WaitNotice notice("x", "looking every 1s", 900s, t0, 1s, [](const std::string&) {});
  EXPECT_EQ(notice.next_due(), t0 + 1s);
  // The tick at 2s is past the quiet moment and says the first line, which moves the next one to
  // 2s + 60s = 62s.
  notice.tick(t0 + 2s);
  EXPECT_EQ(notice.next_due(), t0 + 62s);
  // With a limit as short as 3s nothing will ever be said, so there is no next time, even though
  // the quiet moment is zero.
  WaitNotice quick("x", "looking every 1s", 3s, t0, 0s, [](const std::string&) {});
  EXPECT_EQ(quick.next_due(), std::nullopt);
}

}  // namespace
}  // namespace korvel::platform
