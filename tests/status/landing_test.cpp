/*
 * Checks how the program decides that a branch's work has reached its base, with real git
 * repositories and hand-built records. Most tests go through landing_by_retirement, which starts
 * from a retirement's proof, looks in the base's history for the commit that carries the work and
 * falls back on the commit the proof names. The rest cover confirm_recorded_copy, which can drop a
 * recorded merge the base has lost, and two conversions into status values. The fixture's tests
 * build history on main step by step, so the order of their commits matters.
 */
#include "status/landing_status.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace korvel::status {
namespace {

using test_support::git;
using test_support::RepoFixture;
using test_support::ScopedEnv;

constexpr const char* kId = "github.com/acme/tool";
// The address ends in a slash, and the number 42 still has to be taken from it to find a subject
// ending in "(#42)".
constexpr const char* kUrl = "https://github.com/acme/tool/pull/42/";
// No commit in the test repositories has this hash, so when it comes back as evidence it was taken
// from the proof.
const std::string kHead(40, 'c');

class LandingTest : public ::testing::Test {
 protected:
  LandingTest() {
    for (const auto& [name, value] : test_support::hermetic_git_env()) env.set(name, value);
  }
  ScopedEnv env;
  RepoFixture repo;
  WorkCandidate work{kId, "feature/x"};

  // Commits on main and pushes, so that origin/main carries the commit.
  std::string land(const std::string& message) {
    // The counter gives each commit a file of its own (f-1, f-2 and so on). Writing the same
    // content to one file twice would leave git nothing to commit.
    auto c = repo.commit("f-" + std::to_string(++n), "x", message);
    git(repo.work, {"push", "-q", "origin", "main"});
    return c;
  }
  RecordedRetirement retirement(records::RetirementProof proof,
                                records::RetirementClass klass = records::RetirementClass::Retirable) {
    RecordedRetirement r;
    r.klass = klass;
    r.proof = std::move(proof);
    r.at = "2026-03-01T10:00:00.000Z";
    return r;
  }
  // Fixes the branch, checkout and base, so a test varies only the retirement and the recorded
  // summaries.
  std::optional<LandingStatus> by_retirement(const RecordedRetirement& r, const std::vector<Recorded>& s = {}) {
    return landing_by_retirement(work, repo.work, "main", s, std::nullopt, r);
  }
  int n = 0;
};

// Builds the evidence from weakest to strongest. With nothing in the base the proof's head is the
// answer, then a commit whose message holds the address replaces it, and at last the squash commit
// with the number replaces that.
TEST_F(LandingTest, MergedChangeRequestFindsItsSquashCommitThenItsAddressThenItsHead) {
  const records::MergedChangeRequest proof{kUrl, kHead};
  auto none = by_retirement(retirement(proof));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->state, records::LandingState::Yes);
  EXPECT_EQ(none->evidence->tier, records::EvidenceTier::Retired);
  EXPECT_EQ(none->evidence->commit, kHead);
  EXPECT_EQ(none->evidence->proof, records::RetirementProof{proof});

  const auto by_address = land(std::string("Land it\n\nSee ") + kUrl);
  EXPECT_EQ(by_retirement(retirement(proof))->evidence->commit, by_address);
  const auto squash = land("Add parser (#42)");
  // A newer commit whose number merely begins with 42. It must not match, so the closing
  // parenthesis has to be part of the search.
  land("Unrelated (#420)");
  EXPECT_EQ(by_retirement(retirement(proof))->evidence->commit, squash);
}

TEST_F(LandingTest, OnlyARetirableRetirementWithAProofLands) {
  const records::MergedChangeRequest proof{kUrl, kHead};
  EXPECT_FALSE(by_retirement(retirement(proof, records::RetirementClass::Keep)));
  EXPECT_FALSE(by_retirement(retirement(proof, records::RetirementClass::SupersededWithChanges)));
  // The class is still Retirable here, so the missing proof alone prevents the landing.
  RecordedRetirement no_proof = retirement(proof);
  no_proof.proof.reset();
  EXPECT_FALSE(by_retirement(no_proof));
  EXPECT_EQ(by_retirement(retirement(records::ContentIdentical{kHead}))->evidence->commit, kHead);
}

// The recorded hash is not in the repository and serves as its own answer at first. Once a commit
// on the base quotes it in its message, that commit's hash is returned instead.
TEST_F(LandingTest, RecordedLandingProofIsSearchedByItsCommitText) {
  const std::string recorded(40, 'd');
  EXPECT_EQ(by_retirement(retirement(records::RecordedLanding{recorded}))->evidence->commit, recorded);
  const auto carrying = land("Squashed\n\nKorvel-Landed-Commit: " + recorded);
  EXPECT_EQ(by_retirement(retirement(records::RecordedLanding{recorded}))->evidence->commit, carrying);
}

Recorded merged_summary(const std::string& commit, std::optional<std::string> head = std::nullopt) {
  Recorded s;
  s.token = "s-1";
  s.identity = kId;
  s.branch = "feature/x";
  fold::RecordedLanding landing{fold::ObjectId{commit}, std::nullopt, std::nullopt};
  if (head) landing.head = fold::ObjectId{*head};
  // The landing is filed under the identity's scope, which has to match the identity of the work
  // being asked about.
  s.proofs[fold::LabelledScope{kId}].landing =
      fold::Stamped<fold::RecordedLanding>{fold::Stamp{"2026-03-01T10:00:00.000Z"}, landing};
  return s;
}

TEST_F(LandingTest, RecordedMergeInTheBaseWinsOverTheProof) {
  const auto squash = land("Add parser (#42)");
  // Nothing in this message points to change 42, so this commit can be chosen only through the
  // recorded summary.
  const auto merge = land("Merge");
  auto answer = by_retirement(retirement(records::MergedChangeRequest{kUrl, kHead}), {merged_summary(merge)});
  EXPECT_EQ(answer->evidence->commit, merge);
  // A recorded merge the base does not hold is passed over.
  answer = by_retirement(retirement(records::MergedChangeRequest{kUrl, kHead}), {merged_summary(std::string(40, 'e'))});
  EXPECT_EQ(answer->evidence->commit, squash);
}

TEST_F(LandingTest, LocalBaseIsSearchedWithoutARemoteTrackingCopy) {
  RepoFixture local(/*with_origin=*/false);
  const auto squash = local.commit("g", "y", "Add parser (#42)");
  auto answer = landing_by_retirement(work, local.work, "main", {}, std::nullopt,
                                      retirement(records::MergedChangeRequest{kUrl, kHead}));
  EXPECT_EQ(answer->evidence->commit, squash);
  EXPECT_FALSE(search_base_history(local.work, "no-such-base", "(#42)"));
  // A name that starts with a dash looks like an option to git. It has to give the same empty
  // result as a branch that does not exist.
  EXPECT_FALSE(search_base_history(local.work, "--output=/tmp/x", "(#42)"));
}

TEST_F(LandingTest, ConfirmingARecordedMerge) {
  const auto in_base = land("Merge");
  BranchRecords kept;
  kept.merged = fold::RecordedLanding{fold::ObjectId{in_base}, std::nullopt, std::nullopt};
  confirm_recorded_copy(kept, repo.work, "main");
  EXPECT_TRUE(kept.merged);

  // The base was force-pushed past it.
  git(repo.work, {"reset", "-q", "--hard", "HEAD~1"});
  // The push has to be forced because main moved backwards. It also moves origin/main, so neither
  // copy of the base holds the merge any more.
  git(repo.work, {"push", "-q", "-f", "origin", "main"});
  BranchRecords dropped = kept;
  confirm_recorded_copy(dropped, repo.work, "main");
  EXPECT_FALSE(dropped.merged);
  // Starts again from kept, whose merge was not dropped. With a head recorded the landing stays,
  // even though the base has lost the merge commit.
  BranchRecords with_head = kept;
  with_head.merged->head = fold::ObjectId{kHead};
  confirm_recorded_copy(with_head, repo.work, "main");
  EXPECT_TRUE(with_head.merged);
}

// Each of the four verdicts maps to its own state. The partial one also carries over its count of
// unlanded changes, 3 here, and the commit from its evidence.
TEST(LandingOfChosenCopy, CarriesTheVerdictOver) {
  namespace cd = change_describe;
  auto yes = landing_of_chosen_copy(cd::Landed{cd::LandingTrailer{"t"}});
  EXPECT_EQ(yes.state, records::LandingState::Yes);
  EXPECT_EQ(yes.evidence->tier, records::EvidenceTier::Trailer);
  auto part = landing_of_chosen_copy(cd::LandedInPart{cd::RecordedLanding{"r"}, 3});
  EXPECT_EQ(part.state, records::LandingState::InPart);
  EXPECT_EQ(part.unlanded, 3u);
  EXPECT_EQ(part.evidence->commit, "r");
  EXPECT_EQ(landing_of_chosen_copy(cd::Unlanded{}).state, records::LandingState::No);
  EXPECT_EQ(landing_of_chosen_copy(cd::Undecided{}).state, records::LandingState::Unknown);
}

// Closing makes a session stale, but reopening the record does not make it live: without a
// recorded start time no owner can be shown to be running.
TEST(SessionEntry, ClosedOrOwnerlessSessionsAreStale) {
  workspace::Record r;
  r.token = "s-1";
  r.base = "main";
  r.clone = "/w/clone";
  r.worktree = "/w/tree";
  r.state = workspace::SessionState::Closed;
  auto e = session_entry(r);
  EXPECT_EQ(e, (SessionEntry{"s-1", records::SessionState::Closed, records::Liveness::Stale, "main", "/w/clone",
                             "/w/tree"}));
  r.state = workspace::SessionState::Open;
  EXPECT_EQ(session_entry(r).liveness, records::Liveness::Stale);  // no recorded start time
}

}  // namespace
}  // namespace korvel::status
