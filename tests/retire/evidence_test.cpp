/*
 * Checks how landing_evidence decides whether the work on a branch tip has already reached a base
 * commit, using real git histories built for each case. The fixture forks feat from main, each
 * test shapes the two, and judge passes the resulting commit ids on. The answer is either one
 * record per copy or a single cause that stops the whole run. A record shows the tip as contained
 * in the base, or carries a proof of landing, or lists the paths that still differ. Commits go to
 * whichever branch is checked out, so the order of the switches matters throughout.
 */
#include "retire/evidence.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace korvel::retire {
namespace {

namespace fs = std::filesystem;
using records::BranchHolder;
using records::HolderKind;
using records::RetirementProof;
using test_support::git;
using test_support::RepoFixture;

// The tests write commit messages with the same constant that the scope hands to the code, so the
// two cannot drift apart.
constexpr const char* kTrailer = "Korvel-Landed-Commit:";

// One repository holding both the base (main) and the branch under judgement (feat).
struct Shapes : ::testing::Test {
  RepoFixture repo{false};
  // The commit where feat leaves main, and so the expected merge base as long as neither branch
  // merges the other.
  std::string fork;
  void SetUp() override {
    fork = repo.head();
    // Every test starts on feat, so commits made before any switch belong to the branch under
    // judgement.
    git(repo.work, {"checkout", "-q", "-b", "feat"});
  }
  // Switches branch and returns its head. Some tests call it only for the switch and drop the
  // result.
  std::string on(const std::string& branch) {
    git(repo.work, {"checkout", "-q", branch});
    return repo.head();
  }
  // Git refuses a commit without changes unless told otherwise; this makes one whose tree equals
  // its parent's.
  std::string commit_empty(const std::string& message) {
    git(repo.work, {"commit", "-q", "--allow-empty", "-m", message});
    return repo.head();
  }
  // A squash merge only stages the combined change, so the commit is made separately and has one
  // parent: the branch tip never becomes an ancestor of main. It leaves main checked out, so a
  // test that goes on with the branch must switch back.
  std::string squash_into_main(const std::string& branch, const std::string& message) {
    on("main");
    git(repo.work, {"merge", "-q", "--squash", branch});
    git(repo.work, {"commit", "-q", "-m", message});
    return repo.head();
  }
  EvidenceScope scope() const { return {repo.work, std::nullopt, kTrailer}; }
  // Takes the base as a commit id, so a test can judge against any point of history. Every copy
  // gets the same holder, and the lookup always answers with the one repository.
  LandingEvidenceResult judge(const std::string& base_tip, const std::vector<std::string>& tips,
                              const LandingFacts& facts = {}) {
    std::vector<EvidenceCopy> copies;
    for (const auto& t : tips) copies.push_back({BranchHolder{HolderKind::Checkout, repo.work.string()}, t});
    return landing_evidence(scope(), base_tip, copies, facts, [&](const EvidenceCopy&) { return std::optional(repo.work); });
  }
  // Unwraps a result that must hold exactly one record. ASSERT cannot be used in a function that
  // returns a value, so on a mismatch it records the failure and returns an empty record instead
  // of throwing.
  CopyEvidence only(const LandingEvidenceResult& r) {
    EXPECT_TRUE(std::holds_alternative<std::vector<CopyEvidence>>(r));
    if (!std::holds_alternative<std::vector<CopyEvidence>>(r)) return {};
    const auto& list = std::get<std::vector<CopyEvidence>>(r);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? CopyEvidence{} : list.front();
  }
};

TEST_F(Shapes, ATipInsideTheBaseIsContainedWithNothingElseRecorded) {
  const std::string tip = repo.commit("a.txt", "a\n");
  on("main");
  // Forcing a merge commit makes the tip an ancestor of main without main's head being the tip
  // itself.
  git(repo.work, {"merge", "-q", "--no-ff", "-m", "merge feat", "feat"});
  const CopyEvidence ev = only(judge(repo.head(), {tip}));
  EXPECT_TRUE(ev.contained);
  EXPECT_FALSE(ev.proof.has_value());
  // Containment settles the matter, so no merge base is recorded, nor anything else that a
  // comparison would give.
  EXPECT_FALSE(ev.merge_base.has_value());
  EXPECT_TRUE(ev.content_free_commits.empty());
}

TEST_F(Shapes, SquashedWithIdenticalContentIsContentIdentical) {
  repo.commit("a.txt", "a\n");
  const std::string tip = repo.commit("b.txt", "b\n");
  const std::string base = squash_into_main("feat", "feat (#1)");
  const CopyEvidence ev = only(judge(base, {tip}));
  EXPECT_FALSE(ev.contained);
  EXPECT_EQ(ev.merge_base, fork);
  // The proof names the base commit whose content was compared, not the branch tip.
  EXPECT_EQ(ev.proof, RetirementProof(records::ContentIdentical{base}));
  EXPECT_TRUE(ev.differing_paths.empty());
}

TEST_F(Shapes, AnExtraCommitAfterTheSquashLeavesItsPathsDiffering) {
  repo.commit("a.txt", "a\n");
  const std::string base = squash_into_main("feat", "feat (#1)");
  // The squash left main checked out; without this switch the extra commit would land on the base.
  on("feat");
  const std::string tip = repo.commit("c.txt", "more\n");
  const CopyEvidence ev = only(judge(base, {tip}));
  EXPECT_FALSE(ev.proof.has_value());
  // a.txt already matches the base, so only the path added after the squash is listed.
  EXPECT_EQ(ev.differing_paths, std::vector<std::string>{"c.txt"});
}

TEST_F(Shapes, AChangeUndoneOnTheBranchIsContentIdentical) {
  repo.commit("a.txt", "a\n");
  // Adding and then removing the file leaves no net change since the fork, so the base lacks
  // nothing although it never had a.txt. The base's own z.txt does not count against the branch.
  git(repo.work, {"rm", "-q", "a.txt"});
  git(repo.work, {"commit", "-q", "-m", "undo"});
  const std::string tip = repo.head();
  on("main");
  const std::string base = repo.commit("z.txt", "z\n");
  EXPECT_EQ(only(judge(base, {tip})).proof, RetirementProof(records::ContentIdentical{base}));
}

TEST_F(Shapes, AMergedChangeRequestWhoseHeadCarriesTheTipIsProof) {
  const std::string head = repo.commit("a.txt", "a\n");
  const std::string tip = commit_empty("nothing");  // content-free on top of the merged head
  const std::string base = squash_into_main("feat", "feat (#7)");
  on("main");
  // With a.txt edited on the base, comparing contents can no longer prove the landing, so the
  // proof has to come from the change request.
  repo.commit("a.txt", "changed since\n");  // the base moved on over the same path
  const std::string moved = repo.head();
  LandingFacts facts;
  facts.merged_change = MergedChangeFact{*url::parse("https://github.com/o/n/pull/7"), head, base};
  const CopyEvidence ev = only(judge(moved, {tip}, facts));
  EXPECT_EQ(ev.content_free_commits, std::vector<std::string>{tip});
  // The proof names the head that was merged, not the tip above it; the empty commit between them
  // is listed separately.
  EXPECT_EQ(ev.proof, RetirementProof(records::MergedChangeRequest{"https://github.com/o/n/pull/7", head}));
}

// The merge a change request made proves its landing only while the base holds it and it holds
// the work: a base rewound past the squash, or a merge commit that carries none of the branch's
// content, proves nothing.
TEST_F(Shapes, AMergedChangeRequestProvesNothingUnlessTheBaseHoldsItsMerge) {
  const std::string head = repo.commit("a.txt", "a\n");
  const std::string squash = squash_into_main("feat", "feat (#7)");
  on("main");
  const std::string later = repo.commit("z.txt", "z\n");
  // This line of history starts at the fork, so neither its tip nor the fork itself has the squash
  // as an ancestor.
  git(repo.work, {"branch", "-q", "rewound", fork});
  on("rewound");
  const std::string rewound = repo.commit("y.txt", "the base after a rewind\n");
  struct Row {
    const char* name;
    std::string merge_commit, base_tip;
    bool proves;
  };
  // The fifth row passes the ancestry test, since the fork is inside the later base, but fails on
  // content, since its tree has no a.txt. Both conditions must hold.
  const Row rows[] = {
      {"the squash, the base at it", squash, squash, true},
      {"the squash, the base moved on", squash, later, true},
      {"the squash, the base rewound past it", squash, rewound, false},
      {"the squash, the base rewound to before it", squash, fork, false},
      {"a base commit without the work", fork, later, false},
      {"no merge commit named", "", later, false},
  };
  for (const Row& row : rows) {
    LandingFacts facts;
    facts.merged_change = MergedChangeFact{*url::parse("https://github.com/o/n/pull/7"), head, row.merge_commit};
    const CopyEvidence ev = only(judge(row.base_tip, {head}, facts));
    // Only the kind of proof is compared here, and the optional is tested before it is
    // dereferenced.
    EXPECT_EQ(ev.proof.has_value() && std::holds_alternative<records::MergedChangeRequest>(*ev.proof), row.proves)
        << row.name;
    // The later base does contain a.txt with the branch's content, so another kind of proof may
    // still hold there. Only the rewound bases must yield no proof at all.
    if (!row.proves && row.base_tip != later) {
      EXPECT_FALSE(ev.proof.has_value()) << row.name;
    }
  }
}

TEST_F(Shapes, AMergedChangeRequestWhoseHeadLacksTheTipIsNoProof) {
  const std::string head = repo.commit("a.txt", "a\n");
  const std::string tip = repo.commit("b.txt", "b\n");
  on("main");
  // Main gets neither a.txt nor b.txt, so both stay listed, even though a change request is
  // reported as merged.
  const std::string base = repo.commit("z.txt", "z\n");
  LandingFacts facts;
  facts.merged_change = MergedChangeFact{*url::parse("https://github.com/o/n/pull/7"), head, base};
  const CopyEvidence ev = only(judge(base, {tip}, facts));
  EXPECT_FALSE(ev.proof.has_value());
  EXPECT_EQ(ev.differing_paths, (std::vector<std::string>{"a.txt", "b.txt"}));
}

// A merge that kept only its first parent's tree is not content-free: the side branch it
// brought in is work of its own.
TEST_F(Shapes, AnOursMergeAtTheTipIsNotContentFree) {
  const std::string head = repo.commit("a.txt", "a\n");
  git(repo.work, {"checkout", "-q", "-b", "side", fork});
  repo.commit("side.txt", "side work\n");
  on("feat");
  // The ours strategy keeps feat's files as they were, so compared with its first parent the merge
  // looks empty although it brings in side.txt's history.
  git(repo.work, {"merge", "-q", "-s", "ours", "-m", "ours", "side"});
  const std::string tip = repo.head();
  const std::string base = squash_into_main("feat", "feat (#7)");
  LandingFacts facts;
  facts.merged_change = MergedChangeFact{*url::parse("https://github.com/o/n/pull/7"), head, base};
  const CopyEvidence ev = only(judge(base, {tip}, facts));
  EXPECT_TRUE(ev.content_free_commits.empty());
  // The fallback value stands for no proof and is of another kind, so the check passes both
  // without a proof and with one based on content.
  EXPECT_FALSE(std::holds_alternative<records::MergedChangeRequest>(ev.proof.value_or(records::RecordedLanding{})));
}

TEST_F(Shapes, ALandedTrailerInACommitCarryingTheContentIsARecordedLanding) {
  repo.commit("a.txt", "a\n");
  const std::string landed = repo.head();
  const std::string tip = commit_empty("content-free");
  // The spaces around the id check that the trailer's value is trimmed before it is compared.
  const std::string carrier = squash_into_main("feat", std::string("feat (#1)\n\n") + kTrailer + "  " + landed + "  ");
  on("main");
  // Editing the path again rules out a content match with the base tip, leaving the trailer as the
  // route to a proof.
  const std::string base = repo.commit("a.txt", "edited on the base since\n");
  const CopyEvidence ev = only(judge(base, {tip}));
  // The proof names the base's commit that landed the work, which outlives the branch.
  EXPECT_EQ(ev.proof, RetirementProof(records::RecordedLanding{carrier}));
}

// Anyone whose text is squash-merged can write the trailer; without the content it proves nothing.
TEST_F(Shapes, AForgedLandedTrailerIsNoProof) {
  const std::string tip = repo.commit("victim.txt", "unlanded work\n");
  git(repo.work, {"checkout", "-q", "-b", "other", fork});
  repo.commit("o.txt", "other\n");
  // The trailer names the unlanded tip, but the commit carries only o.txt, so victim.txt must
  // still be reported.
  const std::string base = squash_into_main("other", std::string("other (#2)\n\n") + kTrailer + " " + tip);
  const CopyEvidence ev = only(judge(base, {tip}));
  EXPECT_FALSE(ev.proof.has_value());
  EXPECT_EQ(ev.differing_paths, std::vector<std::string>{"victim.txt"});
}

TEST_F(Shapes, ATrailerWithAContentCarryingCommitOnTopIsNoProof) {
  const std::string landed = repo.commit("a.txt", "a\n");
  const std::string tip = repo.commit("b.txt", "more\n");
  git(repo.work, {"checkout", "-q", "main"});
  // Takes just a.txt from feat, so the commit on main really carries what its trailer names. The
  // trailer is honest but covers nothing that came after that commit, and b.txt did.
  git(repo.work, {"checkout", "-q", "feat", "--", "a.txt"});
  git(repo.work, {"commit", "-q", "-m", std::string("a\n\n") + kTrailer + " " + landed});
  const CopyEvidence ev = only(judge(repo.head(), {tip}));
  EXPECT_FALSE(ev.proof.has_value());
  EXPECT_EQ(ev.differing_paths, std::vector<std::string>{"b.txt"});
}

TEST_F(Shapes, UnrelatedHistoriesCompareTheWholeTrees) {
  git(repo.work, {"checkout", "-q", "--orphan", "lone"});
  // An orphan branch starts without parents but keeps the old files staged, so they are removed to
  // leave x.txt as the whole tree.
  git(repo.work, {"rm", "-rfq", "."});
  const std::string tip = repo.commit("x.txt", "x\n");
  const std::string base = on("main");
  const CopyEvidence ev = only(judge(base, {tip}));
  EXPECT_FALSE(ev.merge_base.has_value());
  EXPECT_FALSE(ev.proof.has_value());
  EXPECT_FALSE(ev.differing_paths.empty());
}

TEST_F(Shapes, TwoCopiesGiveTwoRecordsInOrder) {
  const std::string tip = repo.commit("a.txt", "a\n");
  const std::string base = on("main");
  // Main has not moved, so the second tip is the base commit itself, and a commit counts as
  // contained in itself. The copy field is the index into the list passed in.
  auto r = judge(base, {tip, fork});
  ASSERT_TRUE(std::holds_alternative<std::vector<CopyEvidence>>(r));
  const auto& list = std::get<std::vector<CopyEvidence>>(r);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].copy, 0u);
  EXPECT_FALSE(list[0].contained);
  EXPECT_EQ(list[1].copy, 1u);
  EXPECT_TRUE(list[1].contained);
}

TEST_F(Shapes, ACopyNoRepositoryHoldsStopsTheRunNamingItsHolder) {
  const std::string tip = repo.commit("a.txt", "a\n");
  const std::string base = on("main");
  std::vector<EvidenceCopy> copies = {{{HolderKind::Checkout, "/first"}, tip},
                                      {{HolderKind::Origin, "https://example.invalid/o/n"}, tip},
                                      {{HolderKind::Slot, "/third"}, tip}};
  // Only the middle copy has no repository. The result is then a cause alone, so the first copy's
  // evidence is not handed back either.
  auto r = landing_evidence(scope(), base, copies, {}, [&](const EvidenceCopy& c) -> std::optional<fs::path> {
    if (c.holder.kind == HolderKind::Origin) return std::nullopt;
    return repo.work;
  });
  ASSERT_TRUE(std::holds_alternative<records::UnknownCause>(r));
  EXPECT_EQ(std::get<records::UnknownCause>(r),
            (records::UnknownCause{"judge", "https://example.invalid/o/n", "no repository on this host has its commit " + tip}));
}

TEST_F(Shapes, AGitFailureIsAJudgeCauseNamingTheRepository) {
  const std::string base = on("main");
  // Forty hex digits have the form of a commit id but name no commit here, so git itself has to
  // fail.
  auto r = judge(base, {std::string(40, 'e')});
  ASSERT_TRUE(std::holds_alternative<records::UnknownCause>(r));
  const auto& cause = std::get<records::UnknownCause>(r);
  EXPECT_EQ(cause.operation, "judge");
  EXPECT_EQ(cause.subject, repo.work.string());
  // rfind from position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(cause.error.rfind("invalid input: ", 0), 0u) << cause.error;
}

}  // namespace
}  // namespace korvel::retire
