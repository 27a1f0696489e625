// The prose of retirement reports, their pieces, the kept-verdict builders and the branch stream.

#include <gtest/gtest.h>

#include "ids/ids.hpp"
#include "retire/report_json.hpp"
#include "retire/retire_report.hpp"
#include "retire/retire_world.hpp"

namespace korvel::retire::testing {
namespace {

AnyRetirement retirable() {
  AnyRetirement v;
  v.klass = RetirementClass::Retirable;
  v.identity = "github.com/acme/web";
  v.branch = "feature/x";
  v.tip = "abc";
  v.base = "main";
  v.proof = records::RecordedLanding{"def"};
  v.holders = {{HolderKind::Checkout, "/w"}, {HolderKind::Origin, "https://github.com/acme/web.git"}};
  return v;
}

TEST(VerdictLabel, ClassReasonAndCause) {
  AnyRetirement v = retirable();
  EXPECT_EQ(verdict_label(v), "retirable");
  v.klass = RetirementClass::Keep;
  v.reason = KeepReason::CheckedOut;
  EXPECT_EQ(verdict_label(v), "keep / checked-out");
  v.reason = KeepReason::Unknown;
  v.cause = UnknownCause{"copy", "/w", "it broke"};
  EXPECT_EQ(verdict_label(v), "keep / unknown: copy failed for /w: it broke");
}

TEST(ProofText, EachVariant) {
  struct Case {
    RetirementProof proof;
    std::string text;
  };
  const std::vector<Case> cases{
      {records::MergedChangeRequest{"https://github.com/acme/web/pull/4", "h1"},
       "merged-change-request — https://github.com/acme/web/pull/4 merged at head h1"},
      {records::RecordedLanding{"c1"}, "recorded-landing — c1 landed, and nothing after it changes content"},
      {records::ContentIdentical{"b1"}, "content-identical — every path its commits changed reads the same on b1"},
  };
  for (const auto& k : cases) EXPECT_EQ(proof_text(k.proof), k.text);
}

TEST(FormatLabels, AscendingKeysAndEmpty) {
  std::map<std::string, std::string> labels;
  EXPECT_EQ(format_labels(labels), "");
  labels["z"] = "1";
  labels["a"] = "2";
  EXPECT_EQ(format_labels(labels), "a=2, z=1");
}

TEST(EvidenceLines, InTheirOrder) {
  AnyRetirement v = retirable();
  v.klass = RetirementClass::SupersededWithChanges;
  v.superseded_by = SupersededBy{"feature/y", "c9", {{"why", "retry"}}};
  v.differing_paths = {"a.txt", "b.txt"};
  v.content_free_commits = {"e1", "e2"};
  EXPECT_EQ(evidence_lines(v), (std::vector<std::string>{
                                   "proof: recorded-landing — def landed, and nothing after it changes content",
                                   "superseded by feature/y (landed at c9)",
                                   "labels: why=retry",
                                   "differs from main in: a.txt, b.txt",
                                   "content-free commits at its tip: e1, e2",
                                   "held in checkout /w",
                                   "held in origin https://github.com/acme/web.git",
                               }));
}

TEST(ReportRetirement, HeadlinesByOutcome) {
  RetirementReport r;
  r.verdict = retirable();
  r.verdict.holders.clear();
  r.verdict.proof.reset();
  r.deleted = {{HolderKind::Checkout, "/w"}, {HolderKind::Origin, "o"}};
  r.failed = {{HolderKind::Slot, "/s", "busy"}};
  struct Case {
    RetirementOutcome outcome;
    std::string headline;
  };
  const std::vector<Case> cases{
      {RetirementOutcome::WouldRetire,
       "would retire: feature/x of github.com/acme/web (retirable) would be deleted from checkout /w; origin o. "
       "Nothing was changed: this was a rehearsal"},
      {RetirementOutcome::Retired, "retired: feature/x of github.com/acme/web (retirable) was deleted from checkout /w; origin o"},
      {RetirementOutcome::AlreadyRetired,
       "already retired: nothing on this host holds feature/x of github.com/acme/web any more, and its retirement "
       "(retirable) is recorded"},
      {RetirementOutcome::Kept,
       "refused: feature/x of github.com/acme/web is retirable, which `korvel reclaim --discard` does not delete; "
       "nothing was deleted"},
      {RetirementOutcome::Incomplete,
       "retired in part: feature/x of github.com/acme/web (retirable) was deleted from checkout /w; origin o and not "
       "from slot /s (busy). Re-run `korvel reclaim --discard feature/x --repo github.com/acme/web` once that is fixed"},
  };
  for (const auto& k : cases) {
    r.outcome = k.outcome;
    auto lines = report_retirement(r, "reclaim --discard");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], k.headline);
  }
  // Nothing deleted: only the incomplete headline says "nowhere".
  r.deleted.clear();
  r.outcome = RetirementOutcome::Retired;
  EXPECT_EQ(report_retirement(r, "retire")[0], "retired: feature/x of github.com/acme/web (retirable) was deleted from ");
  r.outcome = RetirementOutcome::Incomplete;
  EXPECT_NE(report_retirement(r, "retire")[0].find("was deleted from nowhere and not from slot /s (busy)"),
            std::string::npos);
}

TEST(ReportRetirement, SuggestedCommandsQuoteEveryWord) {
  RetirementReport r;
  r.verdict = retirable();
  r.verdict.holders.clear();
  r.verdict.proof.reset();
  r.verdict.branch = "x$(touch y);z";
  r.verdict.identity = "/home/me/my repo";
  r.failed = {{HolderKind::Origin, "o", "refused"}};
  r.outcome = RetirementOutcome::Incomplete;
  EXPECT_NE(report_retirement(r, "retire")[0].find("Re-run `korvel retire 'x$(touch y);z' --repo '/home/me/my repo'`"),
            std::string::npos);

  r.verdict.klass = RetirementClass::SupersededWithChanges;
  r.verdict.superseded_by = SupersededBy{"y", "c9", {}};
  r.outcome = RetirementOutcome::Kept;
  auto lines = report_retirement(r, "retire");
  EXPECT_EQ(lines.back(),
            "  it differs from main only in what the retry that superseded it replaced: `korvel reclaim "
            "'x$(touch y);z' --repo '/home/me/my repo'` discards that and deletes it");
}

TEST(ReportRetirement, EvidenceThenSlotsRunRootsAndSessions) {
  RetirementReport r;
  r.verdict = retirable();
  r.deleted = {{HolderKind::Checkout, "/w"}};
  r.slots_returned = {"/p/1"};
  r.run_roots_removed = {"/r/a", "/r/b"};
  r.sessions_closed = {"s-000000000001"};
  r.outcome = RetirementOutcome::Retired;
  auto lines = report_retirement(r, "retire");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "retired: feature/x of github.com/acme/web (retirable) was deleted from checkout /w",
                       "  proof: recorded-landing — def landed, and nothing after it changes content",
                       "  held in checkout /w",
                       "  held in origin https://github.com/acme/web.git",
                       "  returned slot /p/1",
                       "  removed run root /r/a",
                       "  removed run root /r/b",
                       "  closed session s-000000000001",
                   }));
}

// A rehearsal changed nothing: what it lists is what the retirement would do.
TEST(ReportRetirement, ARehearsalSaysWhatWouldBeReturnedRemovedAndClosed) {
  RetirementReport r;
  r.verdict = retirable();
  r.deleted = {{HolderKind::Checkout, "/w"}};
  r.slots_returned = {"/p/1"};
  r.run_roots_removed = {"/r/a"};
  r.sessions_closed = {"s-000000000001"};
  r.outcome = RetirementOutcome::WouldRetire;
  auto lines = report_retirement(r, "retire");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"  would return slot /p/1", "  would remove run root /r/a",
                                      "  would close session s-000000000001"}));
}

TEST(SummaryLine, ProofOrLabelAndFailures) {
  RetirementReport r;
  r.verdict = retirable();
  r.outcome = RetirementOutcome::Retired;
  EXPECT_EQ(summary_line(r),
            "feature/x [github.com/acme/web] — retired: recorded-landing — def landed, and nothing after it changes "
            "content");
  r.verdict.proof.reset();
  r.failed = {{HolderKind::Slot, "/s", "busy"}, {HolderKind::Origin, "o", "refused"}};
  r.outcome = RetirementOutcome::Incomplete;
  EXPECT_EQ(summary_line(r),
            "feature/x [github.com/acme/web] — incomplete: retirable; not deleted from /s (busy); o (refused)");
}

TEST(BranchStream, NamesAndLabel) {
  const std::string id = ids::short_id("github.com/acme/web");
  EXPECT_EQ(branch_stream_name("github.com/acme/web", "feature/x"), "branch-feature-x-" + id);
  EXPECT_EQ(branch_stream_name("github.com/acme/web", "a b"), "branch-" + ids::short_id("a b") + "-" + id);
  test_support::TempDir home("korvel-home");
  test_support::ScopedEnv env("KORVEL_HOME", home.path().string());
  auto s = open_branch_stream("github.com/acme/web", "feature/x");
  ASSERT_TRUE(s.ok()) << s.error().fmt();
  EXPECT_EQ(s->name, "branch-feature-x-" + id);
  const auto* label = s->labels.find_extra("identity");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->as_string(), "github.com/acme/web");
}

class KeepVerdictTest : public RetireWorld {};

TEST_F(KeepVerdictTest, BuildsFromTheCensusAndTheCopies) {
  const std::string tip = branch_in_checkout("feature");
  auto c = census();
  ASSERT_TRUE(c.ok());
  auto copies = branch_copies(*c, "feature", false, false);
  auto v = keep_verdict(*c, "feature", KeepReason::CheckedOut, copies.copies);
  EXPECT_EQ(v.klass, RetirementClass::Keep);
  EXPECT_EQ(v.reason, KeepReason::CheckedOut);
  EXPECT_EQ(v.identity, test_support::kWorldIdentity);
  EXPECT_EQ(v.tip, tip);
  EXPECT_EQ(v.base, "main");
  EXPECT_EQ(v.holders, (std::vector<BranchHolder>{{HolderKind::Checkout, checkout().string()}}));
  EXPECT_FALSE(v.cause);
  auto u = unknown_verdict(*c, "gone", UnknownCause{"judge", "x", "y"}, {});
  EXPECT_EQ(u.reason, KeepReason::Unknown);
  EXPECT_EQ(u.cause, (UnknownCause{"judge", "x", "y"}));
  EXPECT_EQ(u.tip, "");
  EXPECT_TRUE(u.holders.empty());
}

}  // namespace
}  // namespace korvel::retire::testing

namespace korvel::retire::testing {
namespace {

TEST(ReportJson, EveryMemberInItsOrder) {
  RetirementReport r;
  r.verdict = retirable();
  r.deleted = {{HolderKind::Checkout, "/w"}};
  r.failed = {{HolderKind::Origin, "o", "refused"}};
  r.slots_returned = {"/p/1"};
  r.run_roots_removed = {"/r/a"};
  r.sessions_closed = {"s-000000000001"};
  r.derivation = VerdictDerivation::Reused;
  r.outcome = RetirementOutcome::Incomplete;
  auto text = retirement_report_json(r);
  ASSERT_TRUE(text.ok());
  auto v = records::parse_json(*text);
  ASSERT_TRUE(v.ok());
  std::vector<std::string> keys;
  for (const auto& m : v->as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"class", "reason", "cause", "identity", "branch", "tip", "base", "proof",
                                            "content_free_commits", "superseded_by", "differing_paths", "holders",
                                            "outcome", "deleted", "failed", "slots_returned", "run_roots_removed",
                                            "sessions_closed", "derivation"}));
  EXPECT_EQ(v->find("class")->as_string(), "retirable");
  EXPECT_TRUE(v->find("reason")->is_null());
  EXPECT_EQ(v->find("outcome")->as_string(), "incomplete");
  EXPECT_EQ(v->find("derivation")->as_string(), "reused");
  EXPECT_EQ(v->find("failed")->as_array().at(0).find("error")->as_string(), "refused");
  EXPECT_EQ(v->find("deleted")->as_array().at(0).find("kind")->as_string(), "checkout");
  EXPECT_EQ(v->find("sessions_closed")->as_array().at(0).as_string(), "s-000000000001");
}

TEST(ReportJson, EmptyListsAreWrittenAndBadPathsRefused) {
  RetirementReport r;
  r.verdict = retirable();
  auto text = retirement_report_json(r);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"deleted\":[],\"failed\":[],\"slots_returned\":[],\"run_roots_removed\":[],"
                       "\"sessions_closed\":[]"),
            std::string::npos)
      << *text;
  r.run_roots_removed = {std::string("/r/\xff")};
  auto bad = retirement_report_json(r);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
}

TEST(ReportJson, FinishedBranchesReportHoldsEachReport) {
  FinishedBranchesReport f;
  f.dry_run = true;
  RetirementReport r;
  r.verdict = retirable();
  r.outcome = RetirementOutcome::WouldRetire;
  f.examined = {r, r};
  auto text = finished_branches_report_json(f);
  ASSERT_TRUE(text.ok());
  ASSERT_EQ(text->rfind("{\"dry_run\":true,\"examined\":[{", 0), 0u) << *text;
  auto v = records::parse_json(*text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->find("examined")->as_array().size(), 2u);
  f.examined.clear();
  EXPECT_EQ(*finished_branches_report_json(f), "{\"dry_run\":true,\"examined\":[]}");
}

}  // namespace
}  // namespace korvel::retire::testing
