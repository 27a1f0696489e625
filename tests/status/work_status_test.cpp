#include "status/work_status.hpp"

#include <gtest/gtest.h>

#include "registry/store.hpp"
#include "stream_lines.hpp"
#include "support/session_world.hpp"

namespace korvel::status {
namespace {

using test_support::git;
using test_support::kWorldIdentity;
using test_support::SessionWorld;
using testing::Line;

class WorkStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    git(world.repo.work, {"remote", "set-head", "origin", "main"});
    git(world.repo.work, {"fetch", "-q", "origin"});
  }

  Result<WorkStatus> assemble(const std::string& reference) {
    auto registry = registry::load();
    EXPECT_TRUE(registry.ok());
    return assemble_work_status(*registry, reference, std::nullopt, nullptr, nullptr);
  }

  // One commit on `branch` in the worktree at `dir`.
  static void commit_on(const std::filesystem::path& dir, const std::string& file) {
    test_support::write_file(dir / file, file + "\n");
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "feat: " + file});
  }

  SessionWorld world;
};

TEST_F(WorkStatusTest, TheLeastLandedCopySpeaksForTheBranch) {
  // The publication checkout's copy carries nothing beyond main; the session's copy has a commit.
  git(world.repo.work, {"branch", "feature", "main"});
  auto session = world.lay_out("s-000000000001", "feature");
  commit_on(session.worktree, "a.txt");

  auto work = assemble("feature");
  ASSERT_TRUE(work.ok()) << work.error().fmt();
  EXPECT_EQ(work->reference, "feature");
  EXPECT_EQ(work->identity, kWorldIdentity);
  EXPECT_EQ(work->branch, "feature");
  EXPECT_EQ(work->landed.state, records::LandingState::No);
  ASSERT_TRUE(work->checkout);
  EXPECT_EQ(*work->checkout, session.clone);
  EXPECT_TRUE(work->objects);
  EXPECT_TRUE(work->notes.empty());
}

TEST_F(WorkStatusTest, ARetryChainThatCannotBeFollowedLeavesTheLandingUnknown) {
  git(world.repo.work, {"checkout", "-q", "-b", "feature"});
  commit_on(world.repo.work, "a.txt");
  git(world.repo.work, {"checkout", "-q", "main"});
  // The retry existed when it was recorded, and its record is gone since.
  world.store(world.record("s-00000000dead", "feature"));
  auto r = world.record("s-000000000002", "feature");
  r.retried_by = "s-00000000dead";
  r.state = workspace::SessionState::Closed;
  world.store(r);
  std::filesystem::remove(world.home.path() / "sessions" / "s-00000000dead.json");
  auto work = assemble("feature");
  ASSERT_TRUE(work.ok()) << work.error().fmt();
  EXPECT_EQ(work->landed.state, records::LandingState::Unknown);
  EXPECT_TRUE(work->notes.empty());  // the chain's failure adds no note here
}

TEST_F(WorkStatusTest, ARetriedSessionsRunCloneIsLeftToItsRetry) {
  auto first = world.lay_out("s-000000000003", "feature");
  commit_on(first.worktree, "a.txt");
  auto retry = world.lay_out("s-000000000004", "feature");
  first.retried_by = "s-000000000004";
  first.state = workspace::SessionState::Closed;
  world.store(first);

  auto work = assemble("s-000000000004");
  ASSERT_TRUE(work.ok()) << work.error().fmt();
  ASSERT_TRUE(work->checkout);
  EXPECT_EQ(*work->checkout, retry.clone);
  EXPECT_EQ(work->landed.state, records::LandingState::Unknown);  // nothing beyond main
}

TEST_F(WorkStatusTest, ABranchNoCopyHoldsAnswersFromItsRecordedRetirement) {
  const std::string base = test_support::git(world.repo.work, {"rev-parse", "main"}).substr(0, 40);
  testing::write_stream(
      world.home.path() / "streams", "publish-branch-gone",
      {Line{"publish-branch-gone", "branch-retired",
            R"({"identity":")" + std::string(kWorldIdentity) + R"(","branch":"gone","tip":")" + std::string(40, 'a') +
                R"(","class":"retirable","reason":null,"proof":{"kind":"content-identical","base_commit":")" + base +
                R"("},"superseded_by":null,"differing_paths":[],"mode":"retire","trigger":"verb","deleted":[],)"
                R"("failed":[],"slots_returned":[],"run_roots_removed":[],"sessions_closed":[]})",
            "2026-03-01T10:00:00.000Z", kWorldIdentity}});
  auto work = assemble("gone");
  ASSERT_TRUE(work.ok()) << work.error().fmt();
  EXPECT_EQ(work->landed.state, records::LandingState::Yes);
  ASSERT_TRUE(work->landed.evidence);
  EXPECT_EQ(work->landed.evidence->tier, records::EvidenceTier::Retired);
  ASSERT_TRUE(work->checkout);
  EXPECT_EQ(*work->checkout, world.repo.work);
}

TEST_F(WorkStatusTest, ANamedRepositoryThatDoesNotResolveStops) {
  auto registry = registry::load();
  ASSERT_TRUE(registry.ok());
  auto work = assemble_work_status(*registry, "feature", std::string("nowhere"), nullptr, nullptr);
  ASSERT_FALSE(work.ok());
  EXPECT_EQ(work.error().fmt(),
            "invalid input: nowhere is not a registered repository; register it with `korvel register PATH`. Known "
            "checkouts: other, tool");
}

TEST_F(WorkStatusTest, TheBaseABranchIsMeasuredAgainst) {
  const auto& pub = world.repo.work;
  git(pub, {"push", "-q", "origin", "main:develop"});
  git(pub, {"fetch", "-q", "origin"});
  auto r = world.record("s-000000000005", "feature");
  EXPECT_EQ(measured_base(pub, "main", nullptr, {}), "main");
  r.base = "develop";
  EXPECT_EQ(measured_base(pub, "main", &r, {}), "develop");
  r.base = "main";
  EXPECT_EQ(measured_base(pub, "main", &r, {}), "main");
  // A base the publication checkout cannot resolve counts only when every copy has it.
  r.base = "local-only";
  EXPECT_EQ(measured_base(pub, "main", &r, {}), "main");
  test_support::TempDir other{"korvel-copy"};
  git(other.path(), {"init", "-q", "-b", "local-only"});
  git(other.path(), {"commit", "-q", "--allow-empty", "-m", "x"});
  const BranchCopy has{other.path(), std::nullopt, CopyHolder::RegisteredCheckout};
  const BranchCopy lacks{pub, std::nullopt, CopyHolder::PublicationCheckout};
  EXPECT_EQ(measured_base(pub, "main", &r, {has}), "local-only");
  EXPECT_EQ(measured_base(pub, "main", &r, {has, lacks}), "main");
}

TEST(SessionsOfBranch, OpenBeforeClosedThenTheLaterListed) {
  SessionWorld world;
  auto rec = [&](const std::string& token, workspace::SessionState state) {
    auto r = world.record(token, "feature");
    r.state = state;
    return r;
  };
  const WorkCandidate work{kWorldIdentity, "feature"};
  auto open_first = sessions_of_branch(
      work, {rec("s-00000000000a", workspace::SessionState::Open), rec("s-00000000000b", workspace::SessionState::Closed)});
  EXPECT_EQ(open_first.newest->token, "s-00000000000a");
  auto closed = sessions_of_branch(work, {rec("s-00000000000a", workspace::SessionState::Closed),
                                          rec("s-00000000000b", workspace::SessionState::Closed)});
  EXPECT_EQ(closed.newest->token, "s-00000000000b");
  auto other = world.record("s-00000000000c", "other");
  EXPECT_FALSE(sessions_of_branch(work, {other}).newest);
}

TEST(EntriesOutsideSet, RunClonesOfRetriedSessionsAreLeftOut) {
  const std::vector<BranchCopy> copies{{"/a", std::nullopt, CopyHolder::PublicationCheckout},
                                       {"/b", "s-1", CopyHolder::RunClone},
                                       {"/c", "s-2", CopyHolder::RunClone}};
  auto kept = entries_outside_set(copies, {"s-1"});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].path, "/a");
  EXPECT_EQ(kept[1].path, "/c");
}

}  // namespace
}  // namespace korvel::status
