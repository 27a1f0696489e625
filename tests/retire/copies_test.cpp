// Copies of a branch across the places of a census, and where the origin's copy can be read.

#include <gtest/gtest.h>

#include "git/read_cache.hpp"
#include "retire/copies.hpp"
#include "retire/judging_services.hpp"
#include "workspace/session_holds.hpp"
#include "workspace/session_store.hpp"
#include "retire/retire_world.hpp"
#include "support/scoped_env.hpp"

namespace korvel::retire::testing {
namespace {

// Adds nothing to RetireWorld; the subclass only gives these tests their own suite name.
class CopiesTest : public RetireWorld {};

TEST_F(CopiesTest, CopiesInCensusOrderThenTheOrigin) {
  const std::string tip = branch_in_checkout("feature");
  // Pushing from the checkout also leaves a remote-tracking branch there, which the last part of
  // the test reads instead of asking the origin.
  git(checkout(), {"push", "-q", "origin", "feature"});
  fs::path slot = make_slot("1", "feature");
  // The slot's tip is read from its own clone rather than assumed equal to the checkout's, since
  // each place must be reported with the commit it really has.
  const std::string slot_tip = trimmed(git(slot / "clone", {"rev-parse", "feature"}));
  auto c = census(CensusReach::Ask);
  ASSERT_TRUE(c.ok());
  // Nothing moves after the census, so the remembered listing and a fresh read must agree in
  // content and in order.
  for (bool afresh : {false, true}) {
    SCOPED_TRACE(afresh);
    auto copies = branch_copies(*c, "feature", true, afresh);
    // Local holders are indexes into the census places: 0 is the checkout and 1 the slot. The
    // origin has no index and comes last.
    EXPECT_EQ(copies.copies, (std::vector<BranchCopy>{{HolderRef::at(0), tip},
                                                      {HolderRef::at(1), slot_tip},
                                                      {HolderRef::origin(), tip}}));
    EXPECT_TRUE(copies.problems.empty());
  }
  // From the remote-tracking branch (it was pushed from the checkout).
  auto tracked = branch_copies(*c, "feature", false, false);
  EXPECT_EQ(tracked.copies.back(), (BranchCopy{HolderRef::origin(), tip}));
  // Turning references into holders swaps each index for a kind and a path. A slot is named by its
  // clone directory, not by the slot directory above it.
  EXPECT_EQ(branch_holders_of(*c, tracked.copies),
            (std::vector<BranchHolder>{{HolderKind::Checkout, checkout().string()},
                                       {HolderKind::Slot, (slot / "clone").string()},
                                       {HolderKind::Origin, world.repo.origin.string()}}));
  EXPECT_TRUE(branch_copies(*c, "nothing", true, true).copies.empty());
}

TEST_F(CopiesTest, OriginCausesByFlagsAndReach) {
  branch_in_checkout("feature");
  auto none = census(CensusReach::None);
  ASSERT_TRUE(none.ok());
  // The caller wants the origin asked, but this census was taken without reaching it. The answer
  // must carry a cause, because silence would read as the origin having no such branch.
  auto asked = branch_copies(*none, "feature", true, false);
  ASSERT_EQ(asked.problems.size(), 1u);
  EXPECT_EQ(asked.problems[0],
            (UnknownCause{"copy", world.repo.origin.string(), "the origin was not asked where the branch is"}));

  git(checkout(), {"remote", "set-url", "origin", (world.home.path() / "gone.git").string()});
  // An origin that cannot be reached does not fail the census itself; the trouble shows up only
  // when a branch is looked up.
  auto unreachable = census(CensusReach::Ask);
  ASSERT_TRUE(unreachable.ok());
  auto listed = branch_copies(*unreachable, "feature", true, false);
  ASSERT_EQ(listed.problems.size(), 1u);
  EXPECT_EQ(listed.problems[0].error, "it could not be asked which branches it has");
  // The two texts tell the routes apart: without a fresh read the failure is about listing all the
  // origin's branches, with one it is about asking for this branch.
  auto fresh = branch_copies(*unreachable, "feature", true, true);
  ASSERT_EQ(fresh.problems.size(), 1u);
  EXPECT_EQ(fresh.problems[0].error, "the origin could not be asked where the branch is");

  // Without an origin URL the origin is not examined at all.
  git(checkout(), {"remote", "remove", "origin"});
  auto without = census(CensusReach::Ask);
  ASSERT_TRUE(without.ok());
  // All four flag combinations must give the checkout's copy alone, with no cause, even when the
  // caller asks for the origin.
  for (bool ask : {false, true})
    for (bool afresh : {false, true}) {
      auto copies = branch_copies(*without, "feature", ask, afresh);
      EXPECT_EQ(copies.copies.size(), 1u);
      EXPECT_TRUE(copies.problems.empty());
    }
}

TEST_F(CopiesTest, AListingThatFailsIsAskedOnceAndGivesTheSameCauseEveryTime) {
  // A run clone that is not a repository at all.
  fs::path run = family() / "runs" / "broken";
  fs::create_directories(run / "clone");
  write_file(run / "clone" / "junk", "x");
  auto c = census();
  ASSERT_TRUE(c.ok());
  // Place 0 is the checkout and place 1 the broken run clone, so exactly one listing can fail
  // below.
  ASSERT_EQ(c->places.size(), 2u);
  auto first = branch_copies(*c, "a", false, false);
  ASSERT_EQ(first.problems.size(), 1u);
  EXPECT_EQ(first.problems[0].operation, "copy");
  EXPECT_EQ(first.problems[0].subject, (run / "clone").string());
  // The count is taken after the first lookup, which is the one allowed to start git. Taken
  // earlier, it would include that work and the comparison below would fail.
  const auto started = git::read_cache_detail::children_started();
  // Another branch name is used on purpose: what is remembered is the failed listing of the place,
  // not the answer for one branch. The causes can be equal because they do not name the branch.
  auto second = branch_copies(*c, "b", false, false);
  EXPECT_EQ(git::read_cache_detail::children_started(), started);
  EXPECT_EQ(second.problems, first.problems);
}

TEST_F(CopiesTest, APlaceRemovedAfterTheCensusGivesNothingEitherWay) {
  fs::path slot = make_slot("1", "feature");
  auto c = census();
  ASSERT_TRUE(c.ok());
  // The census still lists the slot after its directory is gone. A vanished place holds no copy
  // and loses nothing, so it must yield neither a copy nor a cause, whichever way it is read.
  fs::remove_all(slot);
  for (bool afresh : {false, true}) {
    auto copies = branch_copies(*c, "feature", false, afresh);
    EXPECT_TRUE(copies.copies.empty()) << afresh;
    EXPECT_TRUE(copies.problems.empty()) << afresh;
  }
}

TEST_F(CopiesTest, OnlyAFreshReadSeesACopyThatMovedAndAnswersCompareByValue) {
  const std::string tip = branch_in_checkout("feature");
  auto c = census();
  ASSERT_TRUE(c.ok());
  // This first lookup has to come before the commit below, so that the remembered listing holds
  // the old tip.
  auto before = branch_copies(*c, "feature", false, false);
  git(checkout(), {"checkout", "-q", "feature"});
  const std::string moved = world.repo.commit("more.txt", "more\n");
  // Going back to main leaves the checkout as it was, so the moved branch tip is the only
  // difference a second read can find.
  git(checkout(), {"checkout", "-q", "main"});
  // Without a fresh read the old tip is still given, so a caller about to act on a tip must ask
  // afresh.
  EXPECT_EQ(branch_copies(*c, "feature", false, false), before);
  auto fresh = branch_copies(*c, "feature", false, true);
  EXPECT_NE(fresh, before);
  EXPECT_EQ(fresh.copies.at(0).tip, moved);
  // One cause more also makes two answers differ.
  BranchCopies with_cause = before;
  with_cause.problems.push_back(UnknownCause{"copy", "x", "y"});
  EXPECT_NE(with_cause, before);
}

TEST_F(CopiesTest, KorvelsOwnDirectoriesNeverReachAnEnclosingRepository) {
  // The home sits inside a repository that has the branch; an empty slot clone and a run clone
  // that is no repository must not answer for it.
  git(world.home.path(), {"init", "-q", "-b", "main"});
  write_file(world.home.path() / "dotfile", "x");
  git(world.home.path(), {"add", "dotfile"});
  // A branch needs a commit to point at, so the commit comes before the branch is made.
  git(world.home.path(), {"commit", "-q", "-m", "dotfiles"});
  git(world.home.path(), {"branch", "feature"});
  fs::create_directories(family() / "pool" / "1" / "clone");
  fs::create_directories(family() / "runs" / "r" / "clone");
  write_file(family() / "runs" / "r" / "clone" / "junk", "x");
  auto c = census();
  ASSERT_TRUE(c.ok());
  // The checkout, the empty slot clone and the junk run clone are all listed, though two of them
  // are not repositories.
  ASSERT_EQ(c->places.size(), 3u);
  for (bool afresh : {false, true}) {
    auto copies = branch_copies(*c, "feature", false, afresh);
    // The origin is tested first so that the place index is dereferenced only for a local holder.
    for (const auto& copy : copies.copies) EXPECT_TRUE(copy.holder.is_origin() || *copy.holder.place == 0) << afresh;
    // One cause for each of the two broken directories: an unreadable clone is reported, not taken
    // as lacking the branch.
    EXPECT_EQ(copies.problems.size(), 2u) << afresh;
  }
}

TEST(OriginTracking, ParsesOnlyOriginBranchesWithTheirIds) {
  // The lengths are given because the text holds NUL bytes, at which a plain C string would end.
  // The first line is 24 characters of ref name, the NUL, three of id and a newline, 29 in all.
  const std::string text = std::string("refs/remotes/origin/main\0aaa\n", 29) +
                           std::string("refs/remotes/origin/HEAD\0bbb\n", 29) + "no-nul-here\n" +
                           std::string("refs/remotes/upstream/x\0ccc\n", 28) +
                           std::string("refs/remotes/origin/a/b\0ddd\r\n", 29) +
                           std::string("refs/remotes/origin/last\0eee", 28);
  // HEAD, the other remote and the line without a NUL are dropped. A slash in the branch name is
  // kept, a carriage return is stripped, and the last line counts without its newline.
  EXPECT_EQ(parse_origin_tracking(text),
            (std::map<std::string, std::string>{{"main", "aaa"}, {"a/b", "ddd"}, {"last", "eee"}}));
  EXPECT_TRUE(parse_origin_tracking("").empty());
}

TEST_F(CopiesTest, TheRepositoryHoldingTheOriginsCopy) {
  // The origin's tip lives in the checkout (on another branch name) and in a slot clone's branch.
  const std::string tip = branch_in_checkout("feature");
  git(checkout(), {"push", "-q", "origin", "feature:shared"});
  git(checkout(), {"branch", "-D", "feature"});
  // A second name keeps the commit reachable in the checkout once feature is deleted, while no
  // branch called shared exists there.
  git(checkout(), {"branch", "kept", tip});
  fs::path slot = make_slot("1");
  git(slot / "clone", {"fetch", "-q", "origin", "shared:shared"});
  auto c = census(CensusReach::Ask);
  ASSERT_TRUE(c.ok());
  const BranchCopy origin{HolderRef::origin(), tip};
  // The slot's branch points at the tip: preferred over the checkout that merely holds the commit.
  EXPECT_EQ(repository_holding_copy(*c, origin, "shared", false), slot / "clone");
  // A local copy is read where it is.
  EXPECT_EQ(repository_holding_copy(*c, BranchCopy{HolderRef::at(1), "x"}, "shared", false), slot / "clone");
  // Only the checkout holds the commit now.
  git(slot / "clone", {"branch", "-D", "shared"});
  EXPECT_EQ(repository_holding_copy(*c, origin, "other-name", false), checkout());

  // A commit no place holds: fetched into the census checkout only when fetching is allowed.
  fs::path pusher = world.repo.dir.path() / "pusher";
  git(world.repo.dir.path(), {"clone", "-q", world.repo.origin.string(), pusher.string()});
  git(pusher, {"checkout", "-q", "-b", "remote-only"});
  write_file(pusher / "r.txt", "r\n");
  git(pusher, {"add", "-A"});
  git(pusher, {"commit", "-q", "-m", "remote only"});
  git(pusher, {"push", "-q", "origin", "remote-only"});
  const BranchCopy remote{HolderRef::origin(), trimmed(git(pusher, {"rev-parse", "HEAD"}))};
  // The refusal is checked before the fetch is allowed, because the fetch leaves the commit in the
  // checkout and would make this call succeed.
  EXPECT_FALSE(repository_holding_copy(*c, remote, "remote-only", false));
  EXPECT_EQ(repository_holding_copy(*c, remote, "remote-only", true), checkout());
}

}  // namespace
}  // namespace korvel::retire::testing

namespace korvel::retire::testing {
namespace {

TEST_F(CopiesTest, TheHoldingsViewTakesTheCensusAndReadsCopies) {
  const std::string tip = branch_in_checkout("feature");
  git(checkout(), {"push", "-q", "origin", "feature"});
  auto records = workspace::list_session_records();
  ASSERT_TRUE(records.ok());
  auto context = workspace::holders_context(*records, judging_holdings_services());
  ASSERT_TRUE(context.ok()) << context.error().fmt();
  workspace::CensusCache cache(*context);
  const workspace::Census* taken = cache.census_of(test_support::kWorldIdentity);
  ASSERT_NE(taken, nullptr);
  // This view gives plain paths and tips, and names the origin by the word origin instead of its
  // URL.
  EXPECT_EQ(judging_holdings_services().branch_copies(*taken, "feature"),
            (std::vector<workspace::BranchCopy>{{checkout().string(), tip}, {"origin", tip}}));
  const auto* holding = dynamic_cast<const CensusHolding*>(taken);
  ASSERT_NE(holding, nullptr);
  // at() throws when the branch has no entry, so the lookup above must have left its answer,
  // checkout and origin, inside the census object.
  EXPECT_EQ(holding->copies.at("feature").copies.size(), 2u);
  // An identity the cache cannot find gives a null pointer, not an empty census, so callers must
  // check before they dereference.
  EXPECT_EQ(cache.census_of("example.com/acme/nothing"), nullptr);
}

}  // namespace
}  // namespace korvel::retire::testing
