/*
 * Checks how a pool directory is read into numbered slots, how each slot is judged against the
 * open sessions of an identity, and which slots may be removed. The tests build a pool under a
 * temporary home, fill it with slots made from a real git checkout, and compare listings, keep
 * reasons and surplus choices with exact values. That same checkout usually serves as the lender,
 * so fetching commits into it turns a slot that must stay into one that may go. A ListedSlot holds
 * the condition seen when it was built, while clone and worktree are examined when the keep reason
 * is asked for.
 */
#include "pool/listing.hpp"

#include <gtest/gtest.h>

#include "pool_support.hpp"
#include "workspace/session_store.hpp"

namespace korvel::pool {
namespace {

namespace fs = std::filesystem;
using pool_test::Home;
using pool_test::kIdentity;
using test_support::git;
using test_support::RepoFixture;
using test_support::write_file;

// Keeps the order it is given, so one comparison checks both which slots were returned and how
// they were sorted.
std::vector<std::uint32_t> numbers(const std::vector<ListedSlot>& slots) {
  std::vector<std::uint32_t> out;
  for (const auto& s : slots) out.push_back(s.number);
  return out;
}

// A name counts when it is decimal digits with at most one leading plus, and its value lies
// between 1 and 4294967295. Leading zeros are allowed, so "5", "005" and "+005" would all be slot
// 5, while 4294967296 is one past what 32 bits hold and gives no number.
TEST(SlotNumber, Names) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> number;
  } cases[] = {{"1", 1},        {"10", 10},     {"005", 5},         {"+5", 5},     {"+005", 5},
               {"4294967295", 4294967295u},     {"4294967296", {}}, {"0", {}},     {"+0", {}},
               {"000", {}},     {"abc", {}},    {"2.bak", {}},      {"", {}},      {"+", {}},
               {"++5", {}},     {"-5", {}},     {" 5", {}},         {"5 ", {}}};
  for (const auto& c : cases) EXPECT_EQ(slot_number_of(c.name), c.number) << c.name;
}

// Nothing here creates the pool directory: it is just a path, so a test can list a missing pool or
// put a plain file in its place.
struct PoolTest : ::testing::Test {
  Home home;
  RepoFixture repo;
  // Built from home, so home has to stay declared above it: members are initialised in declaration
  // order.
  fs::path pool = home.path() / "family" / "pool";
  fs::path slot(std::uint32_t n) const { return pool / std::to_string(n); }
  // Inspects the slot anew on each call and passes no sessions, so a test that changes the slot on
  // disk calls it again to get the current condition.
  ListedSlot listed(std::uint32_t n) { return ListedSlot{slot(n), n, inspect_slot(slot(n), n, kIdentity, {})}; }
};

// A missing pool directory is an empty listing, not an error. Of the three recorded sessions, one
// is closed and one belongs to another identity, which leaves s-open.
TEST_F(PoolTest, AMissingPoolHasNoSlotsButCarriesTheIdentitysOpenSessions) {
  auto open = pool_test::session_in("s-open", home.path() / "runs/a", std::nullopt);
  auto closed = pool_test::session_in("s-closed", home.path() / "runs/b", std::nullopt);
  closed.state = workspace::SessionState::Closed;
  auto other = pool_test::session_in("s-other", home.path() / "runs/c", std::nullopt, "example.com/acme/else");
  for (const auto& r : {open, closed, other}) ASSERT_TRUE(workspace::create_session_record(r).ok());

  auto listing = list_slots(kIdentity, pool);
  ASSERT_TRUE(listing.ok()) << listing.error().fmt();
  EXPECT_EQ(listing->directory, pool);
  EXPECT_TRUE(listing->slots.empty());
  ASSERT_EQ(listing->sessions.size(), 1u);
  EXPECT_EQ(listing->sessions[0].token, "s-open");
}

TEST_F(PoolTest, OnlyNumberedRealDirectoriesAreSlotsInNumberOrder) {
  // The name rule drops "0", "abc" and "2.bak"; below, 3 is dropped as a plain file and 4 as a
  // symlink, even though it leads to a directory. What is left is 1, 2, 5, 6 and 10, and 10 coming
  // last shows that the sort is by number, not by text.
  for (const char* dir : {"10", "2", "1", "0", "abc", "2.bak", "005"}) fs::create_directories(pool / dir);
  write_file(pool / "3", "a file");
  fs::create_directories(home.path() / "elsewhere");
  fs::create_directory_symlink(home.path() / "elsewhere", pool / "4");
  write_file(pool / "+6" / "slot.json", "{}");

  auto listing = list_slots(kIdentity, pool);
  ASSERT_TRUE(listing.ok()) << listing.error().fmt();
  EXPECT_EQ(numbers(listing->slots), (std::vector<std::uint32_t>{1, 2, 5, 6, 10}));
  for (const auto& s : listing->slots) {
    // These directories are empty or hold an empty record, yet they are listed: a damaged slot is
    // reported as broken, not left out.
    EXPECT_TRUE(is_broken(s.inspection.condition)) << s.directory;
    EXPECT_EQ(s.directory.parent_path(), pool);
  }
  // The directory keeps the spelling found on disk. Rebuilding the path from number 5 would give
  // "5" and miss "005".
  EXPECT_EQ(listing->slots[2].directory.filename(), "005");
  EXPECT_EQ(listing->slots[3].directory.filename(), "+6");
}

TEST_F(PoolTest, AnUnreadablePoolFails) {
  write_file(pool, "not a directory");
  auto listing = list_slots(kIdentity, pool);
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error().fmt(),
            "invalid input: cannot read the pool at " + pool.string() + ": Not a directory (os error 20)");
}

// Both slots are made alike; the session recorded in slot 2's directory is the one difference, and
// its token is carried in the condition.
TEST_F(PoolTest, SlotsAreJudgedAgainstTheIdentitysOpenSessions) {
  pool_test::make_slot(slot(1), 1, repo.work);
  pool_test::make_slot(slot(2), 2, repo.work);
  ASSERT_TRUE(workspace::create_session_record(pool_test::session_in("s-two", slot(2), 2)).ok());
  auto listing = list_slots(kIdentity, pool);
  ASSERT_TRUE(listing.ok()) << listing.error().fmt();
  ASSERT_EQ(listing->slots.size(), 2u);
  EXPECT_EQ(listing->slots[0].inspection.condition, SlotCondition(SlotIdle{}));
  EXPECT_EQ(listing->slots[1].inspection.condition, SlotCondition(SlotInUse{"s-two"}));
}

TEST_F(PoolTest, TheRemovalTestKeepsWhatCouldHoldWork) {
  // Slot 1: sound and clean, its one branch is its lender's: may go.
  pool_test::make_slot(slot(1), 1, repo.work);
  EXPECT_EQ(slot_keep_reason(listed(1), repo.work), std::nullopt);

  // In use and maintaining stay whatever their clones hold.
  ListedSlot held{slot(1), 1, {std::nullopt, SlotInUse{"s-abc"}}};
  // Slot 1 was found removable just above, so this reason can come only from the condition set by
  // hand.
  EXPECT_EQ(slot_keep_reason(held, repo.work), "session s-abc is working in it");
  ListedSlot claimed{slot(1), 1, {std::nullopt, SlotMaintaining{"2026-01-02T03:04:05.678Z", 77}}};
  EXPECT_EQ(slot_keep_reason(claimed, repo.work),
            "a maintenance run (pid 77) has claimed it since 2026-01-02T03:04:05.678Z");

  // Slot 2: its clone is gone: nothing is retained, even with a worktree directory left over.
  pool_test::make_slot(slot(2), 2, repo.work);
  fs::remove_all(slot(2) / "clone");
  EXPECT_EQ(slot_keep_reason(listed(2), repo.work), std::nullopt);

  // Slot 3: a clone directory that does not answer is kept.
  fs::create_directories(slot(3) / "clone");
  write_file(slot(3) / "clone" / "notes.txt", "work?");
  auto reason = slot_keep_reason(listed(3), repo.work);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "its clone at " + (slot(3) / "clone").string() +
                         " is there but does not answer as a repository, and a clone nobody could ask may hold work");
}

TEST_F(PoolTest, TheRemovalTestNamesBranchesTheLenderLacks) {
  pool_test::make_slot(slot(1), 1, repo.work);
  const fs::path tree = slot(1) / "worktree";
  git(tree, {"checkout", "-q", "-b", "topic"});
  write_file(tree / "a.txt", "a");
  git(tree, {"add", "a.txt"});
  git(tree, {"commit", "-q", "-m", "topic work"});
  // HEAD stays on the topic commit after detaching, but a branch carries that commit too, so the
  // reason names the branch and not the worktree's head.
  git(tree, {"checkout", "-q", "--detach"});
  const std::string lender = repo.work.string();
  EXPECT_EQ(slot_keep_reason(listed(1), repo.work),
            "its clone retains topic — a branch its lender " + lender +
                " would not take, and removing the slot is what would make it unreachable");

  // Starts at the detached HEAD, the same commit as topic. Although created later it is named
  // first, and two names switch the message to its plural wording.
  git(tree, {"branch", "-q", "second"});
  EXPECT_EQ(slot_keep_reason(listed(1), repo.work),
            "its clone retains second, topic — branches its lender " + lender +
                " would not take, and removing the slot is what would make them unreachable");

  // Once the lender holds the commits, nothing is retained.
  git(repo.work, {"fetch", "-q", (slot(1) / "clone").string(), "topic:topic"});
  // Fetching topic clears second as well: both point at one commit, and what counts is whether the
  // lender has the commits, not the branch names.
  EXPECT_EQ(slot_keep_reason(listed(1), repo.work), std::nullopt);
}

TEST_F(PoolTest, TheRemovalTestKeepsAWorktreeWithUncommittedOrUntoldChanges) {
  pool_test::make_slot(slot(1), 1, repo.work);
  const fs::path tree = slot(1) / "worktree";
  // An untracked file is enough to count as an uncommitted change.
  write_file(tree / "draft.txt", "not committed");
  EXPECT_EQ(slot_keep_reason(listed(1), repo.work),
            "its worktree at " + tree.string() + " holds uncommitted changes");

  // In a linked worktree .git is a small file that points to its repository. Without it git cannot
  // tell the state, and an unknown state keeps the slot just as a dirty one does.
  fs::remove(tree / ".git");
  EXPECT_EQ(slot_keep_reason(listed(1), repo.work),
            "its worktree at " + tree.string() +
                " is there but does not answer as a repository, so whether it holds uncommitted changes cannot be told");
}

TEST_F(PoolTest, TheRemovalTestKeepsCommitsOnlyADetachedWorktreeHeadHolds) {
  pool_test::make_slot(slot(1), 1, repo.work);
  const fs::path tree = slot(1) / "worktree";
  write_file(tree / "loose.txt", "committed on a detached head");
  git(tree, {"add", "-A"});
  // The worktree stands on a detached head here, so the commit moves HEAD alone and no branch
  // points at it.
  git(tree, {"commit", "-q", "-m", "loose"});
  EXPECT_EQ(slot_keep_reason(listed(1), repo.work),
            "its worktree at " + tree.string() + " stands on commits that no branch carries and its lender " +
                repo.work.string() + " would not take, and removing the slot is what would make them unreachable");

  // The commit needs a name to be fetched by, so a branch exists just for the transfer. Deleting
  // it afterwards restores the earlier state of the slot, which leaves the lender's copy as the
  // one thing that changed the answer.
  git(tree, {"branch", "to-lend"});
  git(repo.work, {"fetch", "-q", (slot(1) / "clone").string(), "to-lend:kept"});
  git(tree, {"branch", "-D", "-q", "to-lend"});
  EXPECT_EQ(slot_keep_reason(listed(1), repo.work), std::nullopt) << "the lender holds them now";
}

TEST_F(PoolTest, TheRemovalTestKeepsStashedWork) {
  pool_test::make_slot(slot(1), 1, repo.work);
  const fs::path tree = slot(1) / "worktree";
  write_file(tree / "stashed.txt", "put aside");
  // The file is untracked, so a plain stash would leave it in place and the worktree would be
  // dirty instead. With it stashed the worktree is clean, and the stash alone keeps the slot.
  git(tree, {"stash", "push", "-q", "--include-untracked"});
  EXPECT_EQ(slot_keep_reason(listed(1), repo.work),
            "its clone holds stashed work that its lender " + repo.work.string() +
                " would not take, and removing the slot is what would make it unreachable");
  git(tree, {"stash", "drop", "-q"});
  EXPECT_EQ(slot_keep_reason(listed(1), repo.work), std::nullopt);
}

TEST_F(PoolTest, ASlotWithoutARecordIsMeasuredAgainstTheDefaultLender) {
  pool_test::make_slot(slot(1), 1, repo.work);
  // With the record gone, the lender comes from the second argument of slot_keep_reason. The two
  // calls below pass different checkouts for the same slot and get opposite answers.
  fs::remove(slot(1) / "slot.json");
  // A checkout that never had the slot's commits.
  test_support::TempDir stranger_dir;
  const fs::path stranger = stranger_dir / "other";
  fs::create_directories(stranger);
  git(stranger, {"init", "-q", "-b", "main"});
  write_file(stranger / "other.txt", "unrelated");
  git(stranger, {"add", "-A"});
  git(stranger, {"commit", "-q", "-m", "unrelated"});
  auto as_stranger = slot_keep_reason(listed(1), stranger);
  ASSERT_TRUE(as_stranger);
  EXPECT_NE(as_stranger->find("its clone retains main — a branch its lender " + stranger.string()),
            std::string::npos)
      << *as_stranger;
  EXPECT_EQ(slot_keep_reason(listed(1), repo.work), std::nullopt);
}

TEST_F(PoolTest, SurplusIsChosenFromTheTopPassingOverWhatStays) {
  for (std::uint32_t n : {1u, 2u, 3u}) pool_test::make_slot(slot(n), n, repo.work);
  std::vector<ListedSlot> slots = {listed(1), listed(2), listed(3)};
  // Three slots for a pool size of 1 is two too many, taken from the highest number down: 3, then
  // 2.
  EXPECT_EQ(numbers(surplus_slots(slots, 1, repo.work)), (std::vector<std::uint32_t>{3, 2}));
  EXPECT_EQ(numbers(surplus_slots(slots, 3, repo.work)), (std::vector<std::uint32_t>{}));
  EXPECT_EQ(numbers(surplus_slots(slots, 0, repo.work)), (std::vector<std::uint32_t>{3, 2, 1}));

  // Slot 3 in use, slot 2 dirty: only slot 1 can go.
  slots[2].inspection.condition = SlotInUse{"s-three"};
  // The entry in slots still says idle, but the worktree is examined when the surplus is chosen,
  // so the new file counts.
  write_file(slot(2) / "worktree" / "draft.txt", "x");
  // Two slots are over the size, but 3 is in use and 2 is dirty. The result may be shorter than
  // the excess, because slots that must stay are passed over and still count towards the size.
  EXPECT_EQ(numbers(surplus_slots(slots, 1, repo.work)), (std::vector<std::uint32_t>{1}));
  // A broken slot is a candidate like an idle one.
  slots[0].inspection = {std::nullopt, SlotBroken{"its record is gone"}};
  EXPECT_EQ(numbers(surplus_slots(slots, 2, repo.work)), (std::vector<std::uint32_t>{1}));
}

}  // namespace
}  // namespace korvel::pool
