/*
 * Checks two decisions about a session: whether it still holds something worth keeping, and
 * whether the worktree its record points to is still its own. The first weighs owner liveness, the
 * judgment of the branch and the state of the worktree, and a census or judgment that fails counts
 * as holding. Its cases lay out sessions on disk, build a context from the stored records and a
 * services object, and ask through a census cache. The second compares the record with the other
 * open sessions and with the branch checked out in the worktree.
 */
#include "workspace/session_holds.hpp"

#include <gtest/gtest.h>

#include "retire/judging_services.hpp"
#include "support/session_world.hpp"
#include "workspace/liveness.hpp"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::SessionWorld;
using test_support::write_file;

// The accepted lengths are 40 and 64 digits, the hex widths of SHA-1 and SHA-256. The two cases of
// 39 digits plus a bad character have the right length, so the character check alone can turn them
// down.
TEST(ObjectId, FullHexIdsOnly) {
  const std::string forty(40, 'a');
  const struct {
    std::string text;
    bool id;
  } cases[] = {
      {forty, true},
      {std::string(40, 'F'), true},
      {"0123456789abcdefABCDEF0123456789abcdefAB", true},
      {std::string(64, '7'), true},
      {std::string(39, 'a'), false},
      {std::string(41, 'a'), false},
      {std::string(63, 'a'), false},
      {std::string(39, 'a') + "g", false},
      {std::string(39, 'a') + " ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = parse_object_id(c.text);
    EXPECT_EQ(got.has_value(), c.id) << c.text;
    if (got) {
      EXPECT_EQ(*got, c.text);  // letter case kept
    }
  }
}

TEST(OpenSessionSummaries, OpenRecordsInOrder) {
  Record a, b, c;
  a.token = "s-a";
  a.run_root = "/r/a";
  b.token = "s-b";
  b.state = SessionState::Closed;
  c.token = "s-c";
  c.run_root = "/r/c";
  // Listed c, b, a so that the result shows the input order is kept, not sorted by token: c, then
  // a, with the closed b dropped.
  const std::vector<Record> records{c, b, a};
  EXPECT_EQ(open_session_summaries(records),
            (std::vector<SessionSummary>{{"s-c", "/r/c"}, {"s-a", "/r/a"}}));
  const std::vector<Record> closed{b};
  EXPECT_TRUE(open_session_summaries(closed).empty());
}

// A census and a judge answering what each test sets, for the questions the real ones cannot be
// brought to fail or to leave open.
class FakeServices final : public HoldingsServices {
 public:
  // Carries nothing: the fake's methods ignore the census they are given and answer from the
  // fields.
  class FakeCensus final : public Census {};

  bool census_fails = false;
  // Counts attempts, failed ones included, since it goes up before census_fails is looked at.
  // Mutable because the interface's methods are const.
  mutable int census_taken = 0;
  // Together with the default judgment this describes a branch that keeps nothing back, so a test
  // changes just the field it is about.
  std::vector<BranchCopy> copies{{"origin", "abc"}};
  std::optional<BranchCopy> recorded;
  Result<JudgeAnswer> judgment = JudgeAnswer{BranchJudgment{RetirementClass::Retirable, std::nullopt}};
  // What the latest judge_branch call was given. It starts empty, so if it is still empty the
  // judge was not asked, or was asked about no copies.
  mutable std::vector<BranchCopy> judged_copies;

  Result<std::shared_ptr<const StreamSummaries>> read_event_streams() const override {
    // A null pointer is enough here, because the fake's own journal answers never read the
    // streams.
    return std::shared_ptr<const StreamSummaries>();
  }
  Result<std::shared_ptr<const Census>> take_census(std::string_view, const HoldersContext&) const override {
    ++census_taken;
    if (census_fails) return Error::InvalidInput("no census");
    return std::shared_ptr<const Census>(std::make_shared<FakeCensus>());
  }
  std::vector<BranchCopy> branch_copies(const Census&, std::string_view) const override { return copies; }
  std::optional<BranchCopy> newest_branch_record(const StreamSummaries*, std::string_view,
                                                 std::string_view) const override {
    return recorded;
  }
  bool retired = false;
  bool retirement_recorded(const StreamSummaries*, std::string_view, std::string_view) const override {
    return retired;
  }
  Result<JudgeAnswer> judge_branch(const Census&, std::string_view, const std::vector<BranchCopy>& given) const override {
    judged_copies = given;
    return judgment;
  }
};

// The cases run against the census and the judge the commands use, unless they set `fake`.
// Their sessions stand for ones whose agents left long ago: each is asked about idle past the
// use floor, so that what it holds is what answers.
class Holdings_ : public ::testing::Test {
 protected:
  void age(const Record& r) { test_support::age_session(world.home.path(), r.token, std::chrono::hours(48)); }
  // Lists the records and builds a new context and cache on each call, so a change to the fake,
  // the worktree or the stored files shows in the next answer. The record itself is used as
  // passed: a field edited in the test counts without being stored.
  Holdings ask(const Record& r) {
    age(r);
    auto records = list_session_records();
    EXPECT_TRUE(records.ok());
    auto context = holders_context(*records, *services);
    EXPECT_TRUE(context.ok()) << context.error().fmt();
    CensusCache cache(*context);
    return session_holdings(r, open_session_summaries(*records), cache);
  }
  SessionWorld world;
  FakeServices fake;
  const HoldingsServices* services = &retire::judging_holdings_services();
};

TEST_F(Holdings_, DeadOwnerRetirableCleanHoldsNothingAndDirtyHolds) {
  Record r = world.lay_out("s-000000000001", "korvel/one");
  EXPECT_EQ(ask(r), Holdings::HoldsNothing);
  // An untracked file is enough to make the worktree dirty; nothing else changes between the two
  // questions.
  write_file(r.worktree / "new.txt", "work\n");
  EXPECT_EQ(ask(r), Holdings::Holds);
}

TEST_F(Holdings_, LiveOwnerHoldsWhateverTheRest) {
  Record r = world.lay_out("s-000000000001", "korvel/one");
  // The test process stands in as the owner. The worktree is clean and the branch has no commits
  // of its own, so the live owner alone makes this hold.
  r.owner_pid = current_owner_pid();
  r.owner_started = current_owner_started();
  EXPECT_EQ(ask(r), Holdings::Holds);
  // The same id with another start time is not the owner.
  r.owner_started = *r.owner_started + 1;
  EXPECT_EQ(ask(r), Holdings::HoldsNothing);
}

TEST_F(Holdings_, UnansweredQuestionsHold) {
  services = &fake;
  Record r = world.lay_out("s-000000000001", "korvel/one");
  fake.judgment = Error::InvalidInput("cannot judge");
  EXPECT_EQ(ask(r), Holdings::Holds);
  // An early answer carries the verdict itself: true holds, false holds nothing as long as the
  // worktree is clean.
  fake.judgment = JudgeAnswer{EarlyAnswer{true}};
  EXPECT_EQ(ask(r), Holdings::Holds);
  fake.judgment = JudgeAnswer{EarlyAnswer{false}};
  EXPECT_EQ(ask(r), Holdings::HoldsNothing);
  fake.judgment = JudgeAnswer{BranchJudgment{RetirementClass::Keep, KeepReason::UnmergedUniqueCommits}};
  EXPECT_EQ(ask(r), Holdings::Holds);
  fake.judgment = JudgeAnswer{BranchJudgment{RetirementClass::SupersededWithChanges, std::nullopt}};
  EXPECT_EQ(ask(r), Holdings::Holds);
  // A branch that is the base is decided by its worktree alone.
  fake.judgment = JudgeAnswer{BranchJudgment{RetirementClass::Keep, KeepReason::IsBase}};
  EXPECT_EQ(ask(r), Holdings::HoldsNothing);
  write_file(r.worktree / "new.txt", "work\n");
  EXPECT_EQ(ask(r), Holdings::Holds);
}

TEST_F(Holdings_, WithoutCopiesTheJournalsNewestCopyStandsIn) {
  services = &fake;
  Record r = world.lay_out("s-000000000001", "korvel/one");
  fake.copies.clear();
  // No copy and no journal record leaves nothing to judge, and that counts as holding.
  EXPECT_EQ(ask(r), Holdings::Holds);
  EXPECT_TRUE(fake.judged_copies.empty());  // never judged
  fake.recorded = BranchCopy{"origin", "def"};
  EXPECT_EQ(ask(r), Holdings::HoldsNothing);
  EXPECT_EQ(fake.judged_copies, (std::vector<BranchCopy>{{"origin", "def"}}));
}

TEST_F(Holdings_, ARetiredBranchGoneEverywhereHoldsNothingButADirtyWorktreeStillHolds) {
  services = &fake;
  Record r = world.lay_out("s-000000000001", "korvel/one");
  // With no copies left, this flag is what turns the Holds of the test above into HoldsNothing.
  fake.retired = true;
  fake.judgment = Error::InvalidInput("cannot judge");
  // A copy left somewhere is judged as ever, retired or not.
  EXPECT_EQ(ask(r), Holdings::Holds);
  fake.copies.clear();
  // The question above had the default copy judged, so the list is emptied before it can show that
  // the judge was not asked again.
  fake.judged_copies.clear();
  EXPECT_EQ(ask(r), Holdings::HoldsNothing);
  EXPECT_TRUE(fake.judged_copies.empty());
  write_file(r.worktree / "new.txt", "work\n");
  EXPECT_EQ(ask(r), Holdings::Holds);
}

TEST_F(Holdings_, AFailedCensusHoldsEverySessionOfItsIdentityAndIsTakenOnce) {
  services = &fake;
  Record a = world.lay_out("s-000000000001", "korvel/one");
  Record b = world.lay_out("s-000000000002", "korvel/two");
  fake.census_fails = true;
  // Aged by hand instead of through ask(), which would build a separate cache for each session and
  // hide whether the failure is remembered.
  age(a);
  age(b);
  auto records = list_session_records();
  ASSERT_TRUE(records.ok());
  auto context = holders_context(*records, *services);
  ASSERT_TRUE(context.ok());
  CensusCache cache(*context);
  const auto open = open_session_summaries(*records);
  EXPECT_EQ(session_holdings(a, open, cache), Holdings::Holds);
  EXPECT_EQ(session_holdings(b, open, cache), Holdings::Holds);
  // The cache keeps the failure too: the second session gets its answer without another attempt.
  EXPECT_EQ(fake.census_taken, 1);
}

TEST_F(Holdings_, AWorktreeThatCannotBeSeenHoldsNothing) {
  services = &fake;  // the branch judged retirable: the worktree alone decides
  // Stored but not laid out, so there is no worktree on disk at the first question; at the second,
  // a plain file sits at its path.
  Record r = world.record("s-000000000001", "korvel/one");
  world.store(r);
  EXPECT_EQ(ask(r), Holdings::HoldsNothing);
  fs::create_directories(r.run_root);
  write_file(r.worktree, "a file, not a directory");
  EXPECT_EQ(ask(r), Holdings::HoldsNothing);
}

TEST_F(Holdings_, ADirtySlotThatWentToAnotherSessionHoldsNothing) {
  services = &fake;  // the branch judged retirable: the worktree alone decides
  Record old = world.lay_out("s-000000000001", "korvel/one", 0);
  old.state = SessionState::Closed;
  world.store(old);
  // Both sessions use slot 0 and so share one worktree. The file written next lies in the closed
  // session's old place too, but counts for the session that has the slot now.
  Record next = world.lay_out("s-000000000002", "korvel/two", 0);
  write_file(next.worktree / "new.txt", "the new session's work\n");
  EXPECT_EQ(ask(old), Holdings::HoldsNothing);
  EXPECT_EQ(ask(next), Holdings::Holds);
}

TEST_F(Holdings_, ABranchThatCannotBeJudgedHolds) {
  services = &fake;
  Record r = world.lay_out("s-000000000001", "korvel/one");
  // Another kind of error than in the tests above, with the same result: the kind does not matter.
  fake.judgment = Error::NotImplemented("judging the branch korvel/one");
  EXPECT_EQ(ask(r), Holdings::Holds);
}

TEST_F(Holdings_, AnOwnerlessBranchHoldsOnlyWhileItCarriesWorkTheBaseLacks) {
  Record r = world.lay_out("s-000000000001", "korvel/one");
  EXPECT_EQ(ask(r), Holdings::HoldsNothing);  // at the base's tip: nothing of its own
  write_file(r.worktree / "new.txt", "work\n");
  EXPECT_EQ(ask(r), Holdings::Holds);  // uncommitted work
  // Committing leaves the worktree clean again, so the last Holds can come from the branch alone.
  git(r.worktree, {"add", "new.txt"});
  git(r.worktree, {"commit", "-q", "-m", "work"});
  EXPECT_EQ(ask(r), Holdings::Holds);  // a commit the base does not have
}

TEST_F(Holdings_, ContextTakesTheRulesPrefixAndFailsOnABadRulesFile) {
  auto records = list_session_records();
  ASSERT_TRUE(records.ok());
  auto plain = holders_context(*records, *services);
  ASSERT_TRUE(plain.ok()) << plain.error().fmt();
  EXPECT_EQ(plain->trailer_keys, trailers::TrailerKeys::defaults());
  // The rules are read when a context is built, so the same records give other trailer keys after
  // this write.
  write_file(world.home / "rules.yml",
             "version: 4\ntrailer_prefix: Acme-\nrules: []\ndefault:\n  publication: change-open\n  approvals: "
             "required\n");
  auto prefixed = holders_context(*records, *services);
  ASSERT_TRUE(prefixed.ok()) << prefixed.error().fmt();
  EXPECT_EQ(prefixed->trailer_keys, trailers::TrailerKeys::from_prefix("Acme-"));
  write_file(world.home / "rules.yml", "version: [\n");
  EXPECT_FALSE(holders_context(*records, *services).ok());
  // The broken rules are replaced before the registry is spoiled, so that the last failure is down
  // to registry.json.
  write_file(world.home / "rules.yml", "version: 4\nrules: []\n");
  write_file(world.home / "registry.json", "not json");
  EXPECT_FALSE(holders_context(*records, *services).ok());
}

class OwnTree : public ::testing::Test {
 protected:
  SessionWorld world;
};

TEST_F(OwnTree, OpenSessionsAndRunClonesPassAtOnce) {
  Record open = world.record("s-000000000001", "korvel/one", 0);  // nothing on disk
  // The worktree does not exist, so a yes shows that an open session passes without a look at the
  // disk. The closed session without a slot passes the same way.
  EXPECT_TRUE(owns_its_tree_among(open, {}));
  Record run = world.record("s-000000000002", "korvel/two");
  run.state = SessionState::Closed;
  EXPECT_TRUE(owns_its_tree_among(run, {}));
  auto listed = owns_its_tree(run);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(*listed);
}

TEST_F(OwnTree, AClosedSlotSessionOwnsItsTreeWhileItsBranchIsCheckedOutThere) {
  // A closed slot session has to meet two conditions: no other open session has its run root, and
  // its worktree has the recorded branch checked out. The steps below break one at a time.
  Record r = world.lay_out("s-000000000001", "korvel/one", 0);
  r.state = SessionState::Closed;
  world.store(r);
  EXPECT_TRUE(owns_its_tree_among(r, {}));
  // Its own token among the open ones does not count against it.
  EXPECT_TRUE(owns_its_tree_among(r, std::vector<SessionSummary>{{r.token, r.run_root}}));
  // Another open session in the same run root, spelled differently, takes it.
  const std::vector<SessionSummary> taken{{"s-000000000009", r.run_root.string() + "//./"}};
  EXPECT_FALSE(owns_its_tree_among(r, taken));
  // Returned: detached, no branch checked out.
  git(r.worktree, {"checkout", "-q", "--detach"});
  EXPECT_FALSE(owns_its_tree_among(r, {}));
  // A branch that differs only in letter case is another branch.
  git(r.worktree, {"checkout", "-q", "-b", "Korvel/One"});
  EXPECT_FALSE(owns_its_tree_among(r, {}));
  // Checking the recorded branch out again restores ownership: the answer follows the worktree as
  // it is now.
  git(r.worktree, {"checkout", "-q", "korvel/one"});
  EXPECT_TRUE(owns_its_tree_among(r, {}));
  fs::remove_all(r.worktree);
  EXPECT_FALSE(owns_its_tree_among(r, {}));
}

TEST_F(OwnTree, ListsTheHostsOpenSessionsItself) {
  Record old = world.lay_out("s-000000000001", "korvel/one", 0);
  old.state = SessionState::Closed;
  world.store(old);
  auto alone = owns_its_tree(old);
  ASSERT_TRUE(alone.ok());
  EXPECT_TRUE(*alone);
  Record next = world.record("s-000000000002", "korvel/two", 0);
  // Stored without being laid out, so the worktree still has korvel/one checked out. The open
  // record in the same slot is what changes the answer.
  world.store(next);
  auto shared = owns_its_tree(old);
  ASSERT_TRUE(shared.ok());
  EXPECT_FALSE(*shared);
  // A listing that fails is the answer's error.
  test_support::write_file(world.home / "sessions" / "s-bad.json", "{");
  EXPECT_FALSE(owns_its_tree(old).ok());
}

}  // namespace
}  // namespace korvel::workspace
