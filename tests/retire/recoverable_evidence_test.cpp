#include "retire/recoverable_evidence.hpp"

#include <gtest/gtest.h>

namespace korvel::retire {
namespace {

TEST(ReportRetirement, CarriesEveryMemberOfTheVerdict) {
  AnyRetirement kept;
  kept.klass = RetirementClass::Keep;
  kept.reason = records::KeepReason::Unknown;
  kept.cause = UnknownCause{"read", "/r/a", "gone"};
  kept.identity = "example.com/o/r";
  kept.branch = "b";
  kept.tip = "t1";
  kept.base = "main";
  kept.holders = {BranchHolder{records::HolderKind::RunClone, "/runs/x"}, BranchHolder{records::HolderKind::Origin, "origin"}};
  const vcs::Retirement k = report_retirement_of(kept);
  EXPECT_EQ(k.retirement_class, vcs::RetirementClass::Keep);
  EXPECT_EQ(k.reason, "unknown");
  EXPECT_EQ(k.reason_detail, "read failed for /r/a: gone");
  EXPECT_EQ(k.cause, (vcs::RetirementCause{"read", "/r/a", "gone"}));
  EXPECT_EQ(k.identity + " " + k.branch + " " + k.tip + " " + k.base, "example.com/o/r b t1 main");
  EXPECT_EQ(k.holders, (std::vector<vcs::RetirementHolder>{{"run-clone", "/runs/x"}, {"origin", "origin"}}));
  EXPECT_FALSE(k.proof);

  AnyRetirement superseded;
  superseded.klass = RetirementClass::SupersededWithChanges;
  superseded.superseded_by = SupersededBy{"b-retry", "c9", {{"k", "v"}}};
  superseded.differing_paths = {"a.txt"};
  superseded.content_free_commits = {"c1"};
  const vcs::Retirement s = report_retirement_of(superseded);
  EXPECT_EQ(s.retirement_class, vcs::RetirementClass::SupersededWithChanges);
  EXPECT_FALSE(s.reason);
  EXPECT_FALSE(s.reason_detail);
  EXPECT_EQ(s.superseded_by, (vcs::SupersededBy{"b-retry", "c9", {{"k", "v"}}}));
  EXPECT_EQ(s.differing_paths, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(s.content_free_commits, std::vector<std::string>{"c1"});
}

TEST(ReportRetirement, CarriesEachKindOfProof) {
  AnyRetirement v;
  v.klass = RetirementClass::Retirable;
  v.proof = records::MergedChangeRequest{"https://h/pr/1", "h1"};
  auto r = report_retirement_of(v);
  EXPECT_EQ(r.retirement_class, vcs::RetirementClass::Retirable);
  ASSERT_TRUE(r.proof);
  EXPECT_EQ(r.proof->kind, vcs::ReportedProof::Kind::MergedChangeRequest);
  EXPECT_EQ(r.proof->change_url + " " + r.proof->head, "https://h/pr/1 h1");

  v.proof = records::RecordedLanding{"c2"};
  r = report_retirement_of(v);
  EXPECT_EQ(r.proof->kind, vcs::ReportedProof::Kind::RecordedLanding);
  EXPECT_EQ(r.proof->commit, "c2");

  v.proof = records::ContentIdentical{"c3"};
  r = report_retirement_of(v);
  EXPECT_EQ(r.proof->kind, vcs::ReportedProof::Kind::ContentIdentical);
  EXPECT_EQ(r.proof->base_commit, "c3");
}

}  // namespace
}  // namespace korvel::retire
