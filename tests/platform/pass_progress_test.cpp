// What a long pass says as it goes, driven by times the test gives.
#include "platform/pass_progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = PassProgress::Clock;

// The long row traces the limits: the third step, at 1600ms, is the first to speak (3/6), 1700ms
// comes too soon after it, and 2200ms and 3000ms are each at least half a second after the last
// line. The short row ends at 1400ms and stays silent, even at the end.
TEST(PassProgress, SaysNothingOfAShortPassThenAtMostTwiceASecondAndDoneAtTheEnd) {
  struct Row {
    std::string name;
    std::vector<std::chrono::milliseconds> steps;  // since the pass began
    std::vector<std::string> said;
  };
  const std::vector<Row> rows = {
      {"a short pass says nothing", {0ms, 100ms, 1400ms}, {}},
      {"a long pass says how far it is, then that it is done",
       {0ms, 1000ms, 1600ms, 1700ms, 2200ms, 3000ms},
       {"korvel: p: 3/6 things", "korvel: p: 5/6 things", "korvel: p: 6/6 things", "korvel: p: 6/6 things, done."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> said;
    {
      // `t0` is read before the pass is built, so the pass may begin slightly later; the extra
      // 50ms on each step covers that gap.
      const auto t0 = Clock::now();
      // The inner scope destroys `progress` before `said` is compared, because the done line is
      // only said when the pass ends.
      PassProgress progress("p", "things", row.steps.size(), [&](const std::string& l) { said.push_back(l); });
      for (auto step : row.steps) progress.advance(t0 + step + 50ms);
    }
    EXPECT_EQ(said, row.said);
  }
}

TEST(PassProgress, ATotalLearntOnTheWayIsCounted) {
  std::vector<std::string> said;
  {
    const auto t0 = Clock::now();
    PassProgress progress("p", "branches judged", 1, [&](const std::string& l) { said.push_back(l); });
    progress.advance(t0);
    // The total grows from 1 to 3 after one item is counted, so the second advance reports 2/3.
    // The done line keeps the real count and does not round it up to the total.
    progress.add_to_total(2);
    progress.advance(t0 + 2s);
  }
  EXPECT_EQ(said, (std::vector<std::string>{"korvel: p: 2/3 branches judged", "korvel: p: 2/3 branches judged, done."}));
}

// Branches judged on several threads at once (recoverable examines identities in parallel) are
// each counted once.
TEST(PassProgress, ThreadsOfOnePassCountEveryItem) {
  std::vector<std::string> said;
  {
    const auto t0 = Clock::now();
    PassProgress progress("p", "branches judged", 0, [&](const std::string& l) { said.push_back(l); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          // Each thread raises the total before it counts the item, starting from a total of 0; 4
          // threads times 2000 items gives the 8000 expected at the end.
          progress.add_to_total(1);
          progress.advance(t0 + 2s + std::chrono::milliseconds(i));
        }
      });
    // The threads use `progress` and `said` by reference, so they must be joined before the scope
    // ends.
    for (auto& t : threads) t.join();
  }
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(), "korvel: p: 8000/8000 branches judged, done.");
}

}  // namespace
}  // namespace korvel::platform
