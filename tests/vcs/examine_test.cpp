#include <gtest/gtest.h>

#include "registry/store.hpp"
#include "support/fixtures.hpp"
#include "support/session_world.hpp"
#include "vcs/recoverable.hpp"

namespace korvel::vcs {
namespace {

using test_support::git;
using test_support::SessionWorld;

// A branch of the registered checkout with one commit the origin lacks, and one at main's tip.
void lay_out_branches(SessionWorld& world) {
  git(world.repo.work, {"checkout", "-q", "-b", "feature"});
  world.repo.commit("f.txt", "f\n", "feat: feature");
  git(world.repo.work, {"checkout", "-q", "-b", "level", "main"});
  git(world.repo.work, {"checkout", "-q", "main"});
}

TEST(ExamineIdentity, UnpushedBranchIsListedWithItsResumeCommand) {
  SessionWorld world;
  lay_out_branches(world);
  ExaminationContext ctx;
  auto reg = registry::load();
  ASSERT_TRUE(reg.ok());
  ctx.registry = *reg;
  auto examined = examine_identity(test_support::kWorldIdentity, ctx);
  ASSERT_TRUE(examined.ok()) << examined.error().fmt();
  ASSERT_EQ(examined->main.size(), 1u);
  const auto& e = examined->main[0];
  EXPECT_EQ(e.branch, "feature");
  EXPECT_EQ(e.base, "main");
  EXPECT_EQ(e.stopped_because, "no session record names this branch; it stopped before recording one");
  EXPECT_EQ(e.recover_command, (std::vector<std::string>{"korvel", "publish-branch", "feature", "--repo",
                                                         world.repo.work.string()}));
  EXPECT_TRUE(e.tip_time.has_value());
  EXPECT_FALSE(e.incomplete_step);
  EXPECT_TRUE(examined->landed.empty());
  EXPECT_EQ(examined->examined.count({test_support::kWorldIdentity, "feature"}), 1u);

  ctx.detail = RecoverableDetail::Decision;
  auto decision = examine_identity(test_support::kWorldIdentity, ctx);
  ASSERT_TRUE(decision.ok());
  ASSERT_EQ(decision->main.size(), 1u);
  EXPECT_TRUE(decision->main[0].stopped_because.empty());
  EXPECT_FALSE(decision->main[0].recover_command.empty());
}

TEST(ExamineIdentities, ResultsComeBackInKeyOrderWithErrorsInTheirSlots) {
  SessionWorld world;
  lay_out_branches(world);
  ExaminationContext ctx;
  auto reg = registry::load();
  ASSERT_TRUE(reg.ok());
  ctx.registry = *reg;
  std::vector<std::string> keys{test_support::kWorldIdentity, "example.com/acme/missing", test_support::kWorldIdentity};
  for (unsigned workers : {1u, 3u}) {
    auto results = examine_identities(keys, ctx, workers);
    ASSERT_EQ(results.size(), 3u);
    ASSERT_TRUE(results[0].ok()) << results[0].error().fmt();
    EXPECT_FALSE(results[1].ok());
    ASSERT_TRUE(results[2].ok());
    EXPECT_EQ(results[0]->main.size(), 1u);
    EXPECT_EQ(results[2]->main.size(), 1u);
  }
}

TEST(RecoverableReport, UnknownSessionTokenIsRefusedAndEntriesAreOrdered) {
  SessionWorld world;
  RecoverableQuery query;
  query.sessions = {"s-000000000009"};
  auto refused = recoverable_report(std::nullopt, false, query);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("no session record on this host names s-000000000009"), std::string::npos);

  std::vector<RecoverableEntry> entries(4);
  entries[0].branch = "x"; entries[0].tip_time = 100;
  entries[1].branch = "y";
  entries[2].branch = "b"; entries[2].tip_time = 200;
  entries[3].branch = "a"; entries[3].tip_time = 200;
  order_entries(entries);
  std::vector<std::string> order;
  for (auto& e : entries) order.push_back(e.branch);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "x", "y"}));
}

}  // namespace
}  // namespace korvel::vcs
