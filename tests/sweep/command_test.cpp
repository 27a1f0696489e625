#include "sweep/command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "workspace/run_roots.hpp"

namespace korvel::sweep {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

TEST(OrderFamilies, PublicationsFirst) {
  auto a = order_families(kRecoveries, kPublications);
  auto b = order_families(kPublications, kRecoveries);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[0], "publications");
  EXPECT_EQ(a[1], "recoveries");
}

workspace::Record record(const std::string& token) {
  workspace::Record r;
  r.token = token;
  return r;
}

TEST(ForgottenRecords, OnlyForgottenAndOnlyForReal) {
  const std::vector<SweptSessionRecord> swept = {
      {"/s/a.json", "s-a", "x", Forgotten{}},
      {"/s/b.json", "s-b", "y", KeptYoung{1, 2}},
      {"/s/c.json", "s-c", "z", NotRemovable{"denied"}},
      {"/s/d.json", "s-d", "w", Forgotten{}},
  };
  EXPECT_EQ(forgotten_tokens(swept, false), (std::vector<std::string>{"s-a", "s-d"}));
  EXPECT_TRUE(forgotten_tokens(swept, true).empty());

  const std::vector<workspace::Record> all = {record("s-a"), record("s-b"), record("s-d"), record("s-e")};
  // Every record goes on, those forgotten as closed; a rehearsal forgets none.
  auto handed = records_to_hand_on(all, forgotten_tokens(swept, false));
  ASSERT_EQ(handed.size(), all.size());
  std::vector<std::string> closed;
  for (const auto& r : handed)
    if (r.state == workspace::SessionState::Closed) closed.push_back(r.token);
  EXPECT_EQ(closed, (std::vector<std::string>{"s-a", "s-d"}));
  for (const auto& r : records_to_hand_on(all, forgotten_tokens(swept, true)))
    EXPECT_EQ(r.state, workspace::SessionState::Open) << r.token;
}

class WorkspacesTest : public ::testing::Test {
 protected:
  TempDir home;
  test_support::ScopedEnv env{"KORVEL_HOME", home.path().string()};
  fs::path root = home / "workspaces";
  SweepReport report;
  registry::Registry registry;

  void SetUp() override { report.root = root; }

  std::string add_identity(const std::string& name) {
    const std::string key = "github.com/o/" + name;
    registry.identities[key] = registry::Identity{"https://github.com/o/" + name, registry::kNoGate};
    registry.checkouts[name] = registry::Checkout{(home / ("checkouts/" + name)).string(), key};
    return key;
  }

  std::vector<std::pair<std::string, std::string>> families() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& u : report.not_examined) out.emplace_back(u.family, u.path.string());
    return out;
  }
};

TEST_F(WorkspacesTest, MissingRootNamesNothing) {
  add_identity("a");
  ASSERT_TRUE(classify_workspaces(report, registry).ok());
  EXPECT_TRUE(report.not_examined.empty());
}

TEST_F(WorkspacesTest, EachEntryClassified) {
  const std::string owned = add_identity("a");
  const std::string absent = add_identity("b");  // its family directory does not exist: nothing named
  auto owned_dir = workspace::run_root_family_dir(owned);
  ASSERT_TRUE(owned_dir.ok());
  fs::create_directories(*owned_dir);  // neither runs nor pool: still preserved-branches
  fs::create_directories(root / "publications");
  write_file(root / "recoveries", "a file, and still never a stray");
  fs::create_directories(root / "Publications");
  fs::create_directories(root / "orphan" / "runs");
  fs::create_directories(root / "orphan" / "pool");
  write_file(root / "notes.txt", "x");

  ASSERT_TRUE(classify_workspaces(report, registry).ok());
  const std::string checkout = registry.checkouts["a"].path;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"stray", (root / "Publications").string()},
      {"preserved-branches", checkout},
      {"stray", (root / "notes.txt").string()},
      {"lifecycle-runs", (root / "orphan" / "runs").string()},
      {"pool", (root / "orphan" / "pool").string()},
  };
  auto got = families();
  std::sort(got.begin(), got.end());
  auto want = expected;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  for (const auto& u : report.not_examined) {
    if (u.family == "stray") {
      EXPECT_EQ(u.reason, "not a family this verb cuts run roots under");
      EXPECT_EQ(u.owner,
                "whoever put it there: it is not korvel state, no korvel verb touches it, and removing it by hand is "
                "theirs");
    }
    if (u.family == "lifecycle-runs") {
      EXPECT_EQ(u.owner.rfind("`korvel recoverable --repo REPO` names the branch each retained run left", 0), 0u);
    }
    if (u.family == "pool") {
      EXPECT_EQ(u.owner, "`korvel pool status REPO` reads the slots; `korvel pool prune REPO` empties the idle ones");
    }
    if (u.family == "preserved-branches") {
      EXPECT_EQ(u.owner, "`korvel recoverable --repo " + owned + "` names each one and the verb that lands or discards it");
    }
  }
}

TEST_F(WorkspacesTest, OwnedEntryWithRunsAndPoolNamesAllThree) {
  const std::string key = add_identity("a");
  auto dir = workspace::run_root_family_dir(key);
  ASSERT_TRUE(dir.ok());
  fs::create_directories(*dir / "runs");
  fs::create_directories(*dir / "pool");
  ASSERT_TRUE(classify_workspaces(report, registry).ok());
  ASSERT_EQ(report.not_examined.size(), 3u);
  EXPECT_EQ(report.not_examined[0].family, "lifecycle-runs");
  EXPECT_EQ(report.not_examined[1].family, "pool");
  EXPECT_EQ(report.not_examined[2].family, "preserved-branches");
  EXPECT_EQ(report.not_examined[1].owner, "`korvel pool status " + key + "` reads the slots; `korvel pool prune " + key +
                                              "` empties the idle ones");
}

TEST_F(WorkspacesTest, UnlistableRootFails) {
  write_file(root, "not a directory");
  auto r = classify_workspaces(report, registry);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("cannot read the workspaces under " + root.string() + ": ", 0), 0u)
      << r.error().message();
}

TEST(FinishedBranchesPass, ReportOrFamilyNotExamined) {
  SweepReport report;
  report.root = "/h/workspaces";
  std::vector<workspace::Record> seen;
  bool rehearsal = false;
  finished_branches_pass(report, true, {record("s-1")},
                         [&](bool dry_run, std::vector<workspace::Record> records) -> Result<retire::FinishedBranchesReport> {
                           rehearsal = dry_run;
                           seen = records;
                           return retire::FinishedBranchesReport{{}, dry_run};
                         });
  EXPECT_TRUE(rehearsal);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(report.finished_branches.has_value());
  EXPECT_TRUE(report.finished_branches->dry_run);
  EXPECT_TRUE(report.not_examined.empty());

  SweepReport failed;
  failed.root = "/h/workspaces";
  finished_branches_pass(failed, false, {}, [](bool, std::vector<workspace::Record>) -> Result<retire::FinishedBranchesReport> {
    return Error::InvalidInput("the registry is unreadable");
  });
  EXPECT_FALSE(failed.finished_branches.has_value());
  ASSERT_EQ(failed.not_examined.size(), 1u);
  const auto& u = failed.not_examined[0];
  EXPECT_EQ(u.family, "finished-branches");
  EXPECT_EQ(u.path, fs::path("/h/workspaces"));
  EXPECT_EQ(u.reason.rfind("the finished branches of the registered identities could not be examined: ", 0), 0u);
  EXPECT_NE(u.reason.find("the registry is unreadable"), std::string::npos);
  EXPECT_EQ(u.owner,
            "`korvel retire-finished`, which runs the same pass over every registered identity and names what it "
            "retired and kept");
}

TEST(ReclaimBeforeRun, MissingFamilyIsFineUnlistableFails) {
  TempDir home;
  test_support::ScopedEnv env{"KORVEL_HOME", home.path().string()};
  EXPECT_TRUE(reclaim_before_run(kPublications).ok());

  write_file(home / "workspaces" / "recoveries", "a file where the family should be");
  auto r = reclaim_before_run(kRecoveries);
  ASSERT_FALSE(r.ok());
  const std::string dir = (home / "workspaces" / "recoveries").string();
  EXPECT_EQ(r.error().message().rfind(dir + ": cannot read this family of run roots: ", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace korvel::sweep
