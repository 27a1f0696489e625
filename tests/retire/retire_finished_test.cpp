// The pass over finished branches: which branches it examines, how it checks and resolves its
// exclusions, the verdict directory it hands to judging, and its rehearsal.

#include "retire/retire_finished.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "retire/retire_report.hpp"
#include "retire/retire_world.hpp"
#include "retire/supersede.hpp"
#include "retire/verdict_store.hpp"
#include "support/scoped_env.hpp"

namespace korvel::retire {
namespace {

namespace fs = std::filesystem;
using testing::RetireWorld;
using test_support::git;
using test_support::kWorldIdentity;

// Keeps the report's order, so comparing with a literal vector pins which branches were examined
// and also the order they are reported in.
std::vector<std::string> examined_branches(const FinishedBranchesReport& report) {
  std::vector<std::string> names;
  for (const auto& r : report.examined) names.push_back(r.verdict.branch + " [" + r.verdict.identity + "]");
  return names;
}

std::string in_world(const std::string& branch) { return branch + " [" + std::string(kWorldIdentity) + "]"; }

// Tests get here through `pass`, which drives the real command over the world the base fixture
// lays out on disk.
class RetireFinishedTest : public RetireWorld {
 protected:
  // An unset repo is filled in with the world's identity, so a test that needs the pass to run
  // without one has to call `retire_finished_command` itself.
  Result<FinishedBranchesReport> pass(RetireFinishedRequest request = {}) {
    if (!request.repo) request.repo = kWorldIdentity;
    return retire_finished_command(nullptr, request, RetirementTrigger::Pass);
  }

  // Reads the checkout's remote-tracking ref and not the origin, so the value moves when the
  // checkout fetches or pushes. The rehearsal test relies on that to detect a fetch.
  std::string origin_main() { return testing::trimmed(git(checkout(), {"rev-parse", "origin/main"})); }
};

TEST_F(RetireFinishedTest, ExaminesKnownAndUnmergedBranchesOnceEach) {
  // "superseded" forks here; its retry "plain" lands on origin's main after that.
  git(checkout(), {"branch", "superseded", "origin/main"});
  // `commit-tree` writes a commit with main's own tree on top of main and touches neither a branch
  // nor the working files. The retry therefore has a new id but no changed content.
  const std::string retry =
      testing::trimmed(git(checkout(), {"commit-tree", "origin/main^{tree}", "-p", "origin/main", "-m", "retry"}));
  git(checkout(), {"push", "-q", "origin", retry + ":refs/heads/main"});
  git(checkout(), {"fetch", "-q", "origin"});
  // Not examined: a plain copy of an origin branch, a branch only the origin has, the base.
  git(checkout(), {"branch", "plain", "origin/main"});
  // The push goes out under another name, so the checkout has no local branch called remote-only.
  git(checkout(), {"push", "-q", "origin", "plain:remote-only"});
  // Examined: work the origin lacks (also held in a pool slot), a branch only a closed session
  // names, one a journal stream names as superseded.
  branch_in_checkout("unpushed");
  // This branch sits exactly at origin's main and holds no work of its own. The closed session's
  // record below is all that brings it into the pass.
  git(checkout(), {"branch", "closed-known", "origin/main"});
  auto closed = world.record("s-closed000001", "closed-known");
  closed.state = workspace::SessionState::Closed;
  world.store(closed);
  // A session names main too, which shows that being known to a session does not make the base a
  // candidate.
  world.store(world.record("s-base00000001", "main"));
  // `origin_main()` is read after the fetch, so the landing given here is the retry commit and not
  // the commit "superseded" forked from.
  ASSERT_TRUE(supersede_command(SupersedeRequest{kWorldIdentity, "superseded", "plain", origin_main(), {}}).ok());
  fs::path slot = make_slot("1");
  // Fetching from the checkout's path creates a local "unpushed" in the slot's clone at the same
  // commit. That gives the branch its second holder.
  git(slot / "clone", {"fetch", "-q", checkout().string(), "unpushed:unpushed"});

  auto report = pass();
  ASSERT_TRUE(report.ok()) << report.error().fmt();
  EXPECT_EQ(examined_branches(*report),
            (std::vector<std::string>{in_world("closed-known"), in_world("superseded"), in_world("unpushed")}));
  const auto& unpushed = report->examined[2];
  EXPECT_EQ(unpushed.verdict.klass, RetirementClass::Keep);
  EXPECT_EQ(unpushed.verdict.holders.size(), 2u) << "checkout and slot, one report";
  EXPECT_EQ(unpushed.outcome, RetirementOutcome::Kept);
  EXPECT_FALSE(report->dry_run);
}

TEST_F(RetireFinishedTest, APlaceWithoutRemoteTrackingBranchesOffersEveryBranchButTheBase) {
  // Everything below happens in the run's clone; the checkout keeps its tracking refs.
  fs::path run = make_run("r1");
  fs::path clone = run / "clone";
  git(clone, {"branch", "copy-of-main", "origin/main"});
  git(clone, {"checkout", "-q", "-b", "new-work"});
  // With its tracking refs gone the clone has nothing to compare a branch with, so copy-of-main
  // can no longer be recognised as a copy and is expected in the report beside new-work.
  git(clone, {"update-ref", "-d", "refs/remotes/origin/main"});
  git(clone, {"update-ref", "-d", "refs/remotes/origin/HEAD"});

  auto report = pass();
  ASSERT_TRUE(report.ok()) << report.error().fmt();
  EXPECT_EQ(examined_branches(*report), (std::vector<std::string>{in_world("copy-of-main"), in_world("new-work")}));
}

TEST_F(RetireFinishedTest, ExclusionsAreCheckedBeforeAnythingIsRead) {
  // An unreadable registry would fail the pass if it were read first.
  test_support::write_file(world.home.path() / "registry.json", "{ not json");
  // In order: a blank identity, an empty one, a branch name with two dots, one with a leading
  // dash, and an empty one.
  const std::vector<Exclusion> refused = {{"  ", "topic"}, {"", "topic"}, {kWorldIdentity, "bad..name"},
                                          {kWorldIdentity, "-x"}, {kWorldIdentity, ""}};
  for (const auto& exclusion : refused) {
    // A well-formed exclusion comes first, so the check has to go past the first entry to find the
    // bad one.
    auto report = pass(RetireFinishedRequest{{Exclusion{kWorldIdentity, "fine"}, exclusion}, {}, false});
    ASSERT_FALSE(report.ok()) << exclusion.branch;
    EXPECT_EQ(report.error().kind(), ErrorKind::InvalidInput);
    // The identity and branch are quoted exactly as given, without trimming, so a blank identity
    // leaves its spaces in the message.
    EXPECT_EQ(report.error().message(),
              exclusion.branch + " of " + exclusion.identity +
                  " is not a branch a pass can leave alone: an exclusion names an identity and a valid branch name");
  }
}

TEST_F(RetireFinishedTest, AnExclusionOfNoRegisteredIdentityFailsWithTheResolutionError) {
  // The same lookup is made directly to obtain the error text, which the pass is expected to embed
  // in its own message unchanged.
  auto resolution = registry::resolve_repository(load().registry, "example.com/acme/missing");
  ASSERT_FALSE(resolution.ok());
  auto report = pass(RetireFinishedRequest{{Exclusion{"example.com/acme/missing", "topic"}}, {}, false});
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(report.error().message(),
            "topic of example.com/acme/missing is not a branch a pass can leave alone: the exclusion names no "
            "registered identity (" +
                resolution.error().fmt() + "); `korvel repos` lists them");
}

// An exclusion changes the verdict and not the scope: the branch still appears in the report, with
// Excluded as the reason it was kept.
TEST_F(RetireFinishedTest, AnExcludedBranchIsExaminedAndKeptAsExcluded) {
  branch_in_checkout("unpushed");
  // The identity may be named any way the registry resolves: here by its alias.
  auto report = pass(RetireFinishedRequest{{Exclusion{"tool", "unpushed"}}, {}, false});
  ASSERT_TRUE(report.ok()) << report.error().fmt();
  ASSERT_EQ(examined_branches(*report), std::vector<std::string>{in_world("unpushed")});
  EXPECT_EQ(report->examined[0].verdict.reason, KeepReason::Excluded);
}

TEST_F(RetireFinishedTest, ARepoThatDoesNotResolveFailsWithItsOwnError) {
  auto expected = registry::resolve_repository(load().registry, "nowhere/at/all");
  ASSERT_FALSE(expected.ok());
  auto report = pass(RetireFinishedRequest{{}, "nowhere/at/all", false});
  ASSERT_FALSE(report.ok());
  // The whole error is compared, so a repo that does not resolve is passed through as it is,
  // unlike an exclusion, whose resolution error is wrapped in a longer message.
  EXPECT_EQ(report.error(), expected.error());
}

// Nothing in the world changes between the two passes, so the second can take its verdict from the
// stored file. The verdict must come out equal and just the derivation may differ.
TEST_F(RetireFinishedTest, VerdictsAreStoredAndReusedByTheNextPass) {
  branch_in_checkout("unpushed");
  auto first = pass();
  ASSERT_TRUE(first.ok()) << first.error().fmt();
  ASSERT_EQ(first->examined.size(), 1u);
  EXPECT_EQ(first->examined[0].derivation, VerdictDerivation::Derived);
  EXPECT_TRUE(fs::exists(verdict_file(world.home.path() / "verdicts", kWorldIdentity, "unpushed")));

  auto second = pass();
  ASSERT_TRUE(second.ok()) << second.error().fmt();
  ASSERT_EQ(second->examined.size(), 1u);
  EXPECT_EQ(second->examined[0].derivation, VerdictDerivation::Reused);
  EXPECT_EQ(second->examined[0].verdict, first->examined[0].verdict);
}

TEST_F(RetireFinishedTest, VerdictsThatCannotBeRecordedGiveOneWarningAndThePassSucceeds) {
  branch_in_checkout("unpushed");
  branch_in_checkout("unpushed-too", "other.txt");
  // A regular file at this path makes it impossible to create verdict files beneath it, so
  // recording fails for both branches.
  test_support::write_file(world.home.path() / "verdicts", "a file where the directory belongs\n");
  ::testing::internal::CaptureStderr();
  auto report = pass();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report.ok()) << report.error().fmt();
  EXPECT_EQ(report->examined.size(), 2u);
  // The expected text stops before the cause of the failure, and the prefix test below leaves that
  // cause open. The count of 2 and the name of the first branch are pinned.
  const std::string expected = "korvel: warning: 2 branch verdict(s) could not be recorded under " +
                               (world.home.path() / "verdicts").string() +
                               ", so the next pass derives them again; this pass is complete. The first: unpushed of " +
                               kWorldIdentity + ": ";
  EXPECT_EQ(err.rfind(expected, 0), 0u) << err;
  // One newline for two failures shows that they are gathered into a single warning.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(RetireFinishedTest, ARehearsalAsksTheOriginWithoutFetching) {
  std::string before = origin_main();
  // A second clone pushes a commit to the origin behind the checkout's back, which leaves the
  // checkout's origin/main one commit stale.
  test_support::TempDir elsewhere;
  git(elsewhere.path(), {"clone", "-q", world.repo.origin.string(), "c"});
  test_support::write_file(elsewhere / "c" / "more.txt", "more\n");
  git(elsewhere / "c", {"add", "-A"});
  git(elsewhere / "c", {"commit", "-q", "-m", "more"});
  git(elsewhere / "c", {"push", "-q", "origin", "main"});

  auto rehearsal = pass(RetireFinishedRequest{{}, {}, true});
  ASSERT_TRUE(rehearsal.ok()) << rehearsal.error().fmt();
  EXPECT_TRUE(rehearsal->dry_run);
  EXPECT_EQ(origin_main(), before);

  // The real pass does move the ref. Without this step the unchanged ref after the rehearsal could
  // just mean that there was nothing to fetch.
  ASSERT_TRUE(pass().ok());
  EXPECT_NE(origin_main(), before);
}

TEST_F(RetireFinishedTest, WithoutRepoEveryRegisteredIdentityIsInScope) {
  // The second identity's checkout does not exist: its census holds no place, so nothing of it
  // is examined, and the pass goes on.
  branch_in_checkout("unpushed");
  // Calls the command directly because `pass` would fill in the repo and narrow the scope to one
  // identity.
  auto report = retire_finished_command(nullptr, RetireFinishedRequest{}, RetirementTrigger::Pass);
  ASSERT_TRUE(report.ok()) << report.error().fmt();
  EXPECT_EQ(examined_branches(*report), std::vector<std::string>{in_world("unpushed")});
}

// A plain TEST without the fixture, since the fixture would register identities. The home is an
// empty directory, so there is no registry file at all, and that must be neither an error nor
// worth a warning.
TEST(RetireFinishedEmptyHome, NoRegisteredIdentityExaminesNothingAndPrintsNothing) {
  test_support::TempDir home;
  test_support::ScopedEnv env;
  env.set("KORVEL_HOME", home.path().string());
  ::testing::internal::CaptureStderr();
  auto report = retire_finished_command(nullptr, RetireFinishedRequest{}, RetirementTrigger::Pass);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(report.ok()) << report.error().fmt();
  EXPECT_TRUE(report->examined.empty());
}

}  // namespace
}  // namespace korvel::retire
