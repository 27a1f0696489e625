#include <gtest/gtest.h>

#include "locks/locks.hpp"
#include "pool/acquire.hpp"
#include "pool/prune.hpp"
#include "pool/status.hpp"
#include "support/pool_world.hpp"

namespace korvel::pool {
namespace {

namespace fs = std::filesystem;
using testing::PoolWorld;
using test_support::git;
using test_support::write_file;

class PoolStatusTest : public PoolWorld {
 protected:
  void workspaces(const std::string& text) { write_file(home / "workspaces.yml", text); }
  PoolStatus status() {
    auto s = pool_status("work");
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().fmt());
    return s.ok() ? *s : PoolStatus{};
  }
  // A commit on branch `name` in the slot's clone that its lender does not hold.
  void retain_branch(std::uint32_t n, const std::string& name) {
    fs::path clone = slot_dir(n) / "clone";
    git(clone, {"checkout", "-q", "-b", name});
    write_file(clone / "only-here.txt", "work\n");
    git(clone, {"add", "-A"});
    git(clone, {"commit", "-q", "-m", "unique"});
  }
};

TEST_F(PoolStatusTest, NoPoolDirectory) {
  PoolStatus s = status();
  EXPECT_EQ(s.identity, kIdentity);
  EXPECT_EQ(s.created, 0u);
  EXPECT_TRUE(s.slots.empty());
  EXPECT_EQ(s.pool, 0u);
  EXPECT_TRUE(std::holds_alternative<workspaces::Unlimited>(s.admits));
  EXPECT_TRUE(s.admitted);
  auto* undeclared = std::get_if<repository_config::Undeclared>(&s.maintenance);
  ASSERT_NE(undeclared, nullptr);
  EXPECT_EQ(undeclared->checkout, checkout);
}

TEST_F(PoolStatusTest, CountsAndAdmissionOfTheWorkedExample) {
  workspaces("version: 1\ndefault: {pool: 2, overflow: 3}\n");
  make_slot(1);
  make_slot(2);
  make_slot(3);
  open_session("s-aaaaaaaaaaa1", slot_dir(1), 1);
  open_session("s-aaaaaaaaaaa2", family / "runs" / "s-aaaaaaaaaaa2", std::nullopt);
  PoolStatus s = status();
  EXPECT_EQ(s.pool, 2u);
  EXPECT_EQ(s.created, 3u);
  EXPECT_EQ(s.idle, 2u);
  EXPECT_EQ(s.in_use, 1u);
  EXPECT_EQ(s.maintaining, 0u);
  EXPECT_EQ(s.overflow, workspaces::Bound(3u));
  EXPECT_EQ(s.overflow_in_use, 1u);
  EXPECT_EQ(s.admits, workspaces::Bound(3u));  // S 1, counted 2, available 1, room 0, free overflow 2
  EXPECT_TRUE(s.admitted);
  ASSERT_EQ(s.slots.size(), 3u);
  EXPECT_EQ(s.slots[0].state, SlotCondition(SlotInUse{"s-aaaaaaaaaaa1"}));
  EXPECT_EQ(s.slots[1].path, slot_dir(2));
  EXPECT_EQ(s.slots[1].execution_checkout, checkout);
  EXPECT_FALSE(s.slots[1].last_maintained);
  EXPECT_FALSE(s.slots[1].last_outcome);

  // Slots holding work are no surplus: S 0, counted 3, available 2, room 0, free overflow 2.
  retain_branch(3, "topic");
  EXPECT_EQ(status().admits, workspaces::Bound(3u));  // slot 2 is the surplus now
  retain_branch(2, "other");
  EXPECT_EQ(status().admits, workspaces::Bound(4u));
}

TEST_F(PoolStatusTest, AdmissionFormula) {
  struct Case {
    Capacity capacity;
    workspaces::Bound admits;
    bool admitted;
  };
  using workspaces::Unlimited;
  const Case cases[] = {
      // pool, created, B, S, overflow, overflow in use, a free slot fits
      {{0, 0, 0, 0, 2u, 1, false}, 1u, true},
      {{0, 0, 0, 0, 2u, 2, false}, 0u, false},
      {{0, 0, 0, 0, Unlimited{}, 9, false}, Unlimited{}, true},
      {{2, 3, 2, 1, 3u, 1, true}, 3u, true},
      {{1, 1, 1, 0, 0u, 0, false}, 1u, false},  // an idle slot bound elsewhere admits nobody
      {{1, 1, 1, 0, 0u, 0, true}, 1u, true},
      {{3, 1, 0, 0, 0u, 0, false}, 2u, true},   // room left in the pool
      {{1, 5, 5, 4, 4294967295u, 0, false}, 4294967295u, true},  // sums stop at the largest count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admits_of(c.capacity), c.admits) << c.capacity.pool << "/" << c.capacity.created;
    EXPECT_EQ(admitted_of(c.capacity), c.admitted) << c.capacity.pool << "/" << c.capacity.created;
  }
}

TEST_F(PoolStatusTest, PoolZeroWithBoundedOverflow) {
  workspaces("version: 1\ndefault: {pool: 0, overflow: 2}\n");
  open_session("s-bbbbbbbbbbb1", family / "runs" / "s-bbbbbbbbbbb1", std::nullopt);
  PoolStatus one = status();
  EXPECT_EQ(one.admits, workspaces::Bound(1u));
  EXPECT_TRUE(one.admitted);
  open_session("s-bbbbbbbbbbb2", family / "runs" / "s-bbbbbbbbbbb2", std::nullopt);
  PoolStatus two = status();
  EXPECT_EQ(two.admits, workspaces::Bound(0u));
  EXPECT_FALSE(two.admitted);
  EXPECT_EQ(two.overflow_in_use, 2u);
}

TEST_F(PoolStatusTest, StatusTakesNoPoolLock) {
  make_slot(1);
  auto held = locks::acquire(pool_lock_name(pool_dir));
  ASSERT_TRUE(held.ok());
  PoolStatus s = status();  // not waited for
  EXPECT_EQ(s.idle, 1u);
}

TEST_F(PoolStatusTest, UnreadableRegistryOrUnknownRepositoryFails) {
  auto r = pool_status("nowhere");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
}

using PoolPruneTest = PoolStatusTest;

TEST_F(PoolPruneTest, NoPoolDirectoryTakesNoLock) {
  auto r = prune_pool("work");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(*r, PruneOutcome{});
  EXPECT_FALSE(fs::exists(*locks::lock_path(pool_lock_name(pool_dir))));
  // A link where the pool would be is not followed.
  fs::create_directories(home / "elsewhere" / "1");
  fs::create_directories(family);
  fs::create_directory_symlink(home / "elsewhere", pool_dir);
  EXPECT_EQ(*prune_pool("work"), PruneOutcome{});
  EXPECT_TRUE(fs::exists(home / "elsewhere" / "1"));
}

TEST_F(PoolPruneTest, RemovesFreeSlotsAndKeepsTheRestWithReasons) {
  make_slot(1);  // in use, and its record damaged: still the session's
  open_session("s-ccccccccccc1", slot_dir(1), 1);
  write_file(slot_dir(1) / "slot.json", "{");
  make_slot(2);  // clone gone: nothing to lose
  fs::remove_all(slot_dir(2) / "clone");
  make_slot(3);  // holds a branch its lender lacks
  retain_branch(3, "topic");
  make_slot(4);  // clean
  make_slot(5);  // uncommitted work in its worktree
  write_file(slot_dir(5) / "worktree" / "draft.txt", "unsaved\n");
  make_slot(6);  // a clone that is there but does not answer
  fs::remove_all(slot_dir(6) / "clone" / ".git");
  make_slot(7);  // a command works in it
  auto run_lock = locks::try_lock(run_lock_name(slot_dir(7)), false);
  ASSERT_TRUE(run_lock.ok() && *run_lock);
  make_slot(8);  // no record, clean clone
  fs::remove(slot_dir(8) / "slot.json");
  make_slot(9, home / "other-checkout");  // bound to another checkout: measured against that lender

  auto r = prune_pool("work");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(r->removed, (std::vector<std::uint32_t>{2, 4, 8}));
  ASSERT_EQ(r->kept.size(), 6u);
  EXPECT_EQ(r->kept[0], (KeptSlot{1, "session s-ccccccccccc1 is working in it"}));
  EXPECT_EQ(r->kept[1], (KeptSlot{3, "its clone retains topic — a branch its lender " + checkout.string() +
                                         " would not take, and removing the slot is what would make it unreachable"}));
  EXPECT_EQ(r->kept[2].number, 5u);
  EXPECT_NE(r->kept[2].reason.find("uncommitted changes"), std::string::npos) << r->kept[2].reason;
  EXPECT_EQ(r->kept[3].number, 6u);
  EXPECT_NE(r->kept[3].reason.find("does not answer as a repository"), std::string::npos) << r->kept[3].reason;
  EXPECT_EQ(r->kept[4], (KeptSlot{7, "a command is working in it right now"}));
  EXPECT_EQ(r->kept[5].number, 9u);
  for (std::uint32_t gone : {2u, 4u, 8u}) EXPECT_FALSE(fs::exists(slot_dir(gone))) << gone;
  for (std::uint32_t kept : {1u, 3u, 5u, 6u, 7u, 9u}) EXPECT_TRUE(fs::exists(slot_dir(kept))) << kept;
}

TEST_F(PoolPruneTest, WaitsForThePoolLockOnlyUpToItsLimit) {
  make_slot(1);
  auto held = locks::acquire(pool_lock_name(pool_dir));
  ASSERT_TRUE(held.ok());
  test_support::ScopedEnv limit("KORVEL_LOCK_TIMEOUT_SECONDS", "0.2");
  auto r = prune_pool("work");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fs::exists(slot_dir(1)));
}

}  // namespace
}  // namespace korvel::pool
