// A merge the host reports for a branch whose change request is recorded is written into the
// journal as the branch's landing when the run allows it, and never in a run that only judges.

#include <gtest/gtest.h>

#include "registry/store.hpp"
#include "retire/judge.hpp"
#include "retire/retire_world.hpp"
#include "retire/scripted_host.hpp"

namespace korvel::retire::testing {
namespace {

namespace fold = records::fold;
constexpr const char* kIdentity = "github.com/o/n";

class ReportedLandingTest : public RetireWorld {
 protected:
  void SetUp() override {
    auto registered = registry::update([&](registry::Registry& r) -> Result<void> {
      r.identities[kIdentity] = registry::Identity{world.repo.origin.string(), registry::kNoGate};
      r.checkouts["gh"] = registry::Checkout{checkout().string(), kIdentity};
      return {};
    });
    ASSERT_TRUE(registered.ok()) << registered.error().fmt();
    fold::Recorded opened;
    opened.token = "publish-branch-feat";
    opened.proofs[fold::LabelledScope{kIdentity}].opened = fold::Stamped<fold::Opened>{
        {"2026-01-01T00:00:00.000Z"}, fold::Opened{"https://github.com/o/n/pull/7", "7", "main"}};
    streams.push_back(std::move(opened));
  }

  std::string judge_with_host(bool record) {
    const std::string tip = branch_in_checkout("feat");
    git(checkout(), {"push", "-q", "origin", "feat"});
    const std::string main_tip = trimmed(git(checkout(), {"rev-parse", "main"}));
    hosts.host->merged = std::optional<host::MergeRecord>(host::MergeRecord{main_tip, tip});
    load();
    CensusInputs inputs{context->registry, context->session_records, streams, context->trailer_keys};
    auto c = take_census(inputs, kIdentity, CensusReach::Fetch);
    EXPECT_TRUE(c.ok()) << c.error().fmt();
    RetirementOptions options;
    options.host_factory = &hosts;
    options.may_fetch = true;
    options.record_reported_landing = record;
    judge_branch(*c, "feat", branch_copies(*c, "feat", true, false), options);
    EXPECT_FALSE(hosts.host->asked.empty());
    // The landing goes where the publication that opened the change request recorded it.
    return test_support::read_file(world.home.path() / "streams" / "publish-branch-feat.ndjson");
  }

  std::vector<status::Recorded> streams;
  test_support::RetireHosts hosts;
};

TEST_F(ReportedLandingTest, IsRecordedWhereItsChangeRequestWasOpened) {
  const std::string events = judge_with_host(true);
  EXPECT_NE(events.find("change-merged"), std::string::npos) << events;
  EXPECT_NE(events.find("https://github.com/o/n/pull/7"), std::string::npos) << events;
}

TEST_F(ReportedLandingTest, IsNotRecordedWhenTheRunOnlyJudges) {
  EXPECT_EQ(judge_with_host(false).find("change-merged"), std::string::npos);
}

}  // namespace
}  // namespace korvel::retire::testing
