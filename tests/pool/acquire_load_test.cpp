// Several processes acquire against one pool at once: no slot is handed out twice and no more
// sessions are admitted than the pool and the overflow allow.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "pool_support.hpp"

namespace korvel::pool {
namespace {

namespace fs = std::filesystem;
using pool_test::Home;
using test_support::CmdResult;

const std::string kAcquirer = std::string(KORVEL_TEST_TOOLS_DIR) + "/pool_acquirer";

struct Round {
  std::multiset<std::string> slots;
  int overflow = 0;
  int refused = 0;
  std::vector<std::string> other;
};

Round race(const Home& home, int children, const std::string& pool, const std::string& overflow) {
  const fs::path family = home.path() / "family";
  std::vector<std::future<CmdResult>> runs;
  for (int i = 0; i < children; ++i)
    runs.push_back(std::async(std::launch::async, [&] {
      return test_support::run({kAcquirer, pool_test::kIdentity, family.string(), "/src/tool", pool, overflow, "30"});
    }));
  Round round;
  for (auto& f : runs) {
    CmdResult r = f.get();
    if (r.exit_code == 0 && r.out.rfind("slot ", 0) == 0) round.slots.insert(r.out);
    else if (r.exit_code == 0 && r.out == "overflow\n") ++round.overflow;
    else if (r.exit_code == 4 && r.err.rfind("pool exhausted: no session of", 0) == 0) ++round.refused;
    else round.other.push_back(std::to_string(r.exit_code) + ": " + r.out + r.err);
  }
  return round;
}

TEST(AcquireLoad, ConcurrentOpensNeverShareASlotAndStayWithinPoolAndOverflow) {
  Home home;
  test_support::ScopedEnv wait_long("KORVEL_LOCK_TIMEOUT_SECONDS", "30");
  Round first = race(home, 6, "2", "1");
  EXPECT_TRUE(first.other.empty()) << first.other.front();
  EXPECT_EQ(first.slots, (std::multiset<std::string>{"slot 1\n", "slot 2\n"}));
  EXPECT_EQ(first.overflow, 1);
  EXPECT_EQ(first.refused, 3);

  // Everything is held now: a second wave is refused whole.
  Round second = race(home, 3, "2", "1");
  EXPECT_TRUE(second.other.empty()) << second.other.front();
  EXPECT_TRUE(second.slots.empty());
  EXPECT_EQ(second.refused, 3);
}

TEST(AcquireLoad, UnlimitedOverflowAdmitsEveryOneAndSlotsStayDistinct) {
  Home home;
  test_support::ScopedEnv wait_long("KORVEL_LOCK_TIMEOUT_SECONDS", "30");
  Round round = race(home, 8, "3", "unlimited");
  EXPECT_TRUE(round.other.empty()) << round.other.front();
  EXPECT_EQ(round.slots, (std::multiset<std::string>{"slot 1\n", "slot 2\n", "slot 3\n"}));
  EXPECT_EQ(round.overflow, 5);
  EXPECT_EQ(round.refused, 0);
}

}  // namespace
}  // namespace korvel::pool
