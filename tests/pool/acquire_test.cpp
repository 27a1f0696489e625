#include "pool/acquire.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "git/refs.hpp"
#include "pool/listing.hpp"

#include "pool_support.hpp"
#include "registry/store.hpp"
#include "workspace/liveness.hpp"
#include "workspace/run_roots.hpp"
#include "workspace/session_store.hpp"

namespace korvel::pool {
namespace {

namespace fs = std::filesystem;
using pool_test::Home;
using pool_test::kIdentity;
using test_support::git;
using test_support::read_file;
using test_support::RepoFixture;
using test_support::ScopedEnv;
using test_support::write_file;
using workspace::PoolAdmission;
using workspace::SlotRequest;
using workspace::SlotReuse;

constexpr const char* kOld = "2020-01-01T00:00:00.000Z";

struct AcquireTest : ::testing::Test {
  Home home;
  RepoFixture repo;
  fs::path family = home.path() / "family";
  fs::path pool = family / "pool";
  fs::path slot(std::uint32_t n) const { return pool / std::to_string(n); }

  SlotRequest request(std::uint32_t size, workspaces::Bound overflow = workspaces::Unlimited{},
                      std::optional<std::uint32_t> configured = std::nullopt) const {
    SlotRequest r;
    r.identity = kIdentity;
    r.execution_checkout = repo.work;
    r.settings.pool = size;
    r.settings.pool_source = "KORVEL_POOL";
    r.settings.overflow = overflow;
    r.settings.overflow_source = "workspaces.yml";
    r.settings.configured_pool = configured.value_or(size);
    r.settings.wants_pool = true;
    r.family_dir = family;
    return r;
  }
  // A sound slot bound to `checkout` (the request's by default), its record dated long ago.
  void make(std::uint32_t n, std::optional<fs::path> checkout = std::nullopt) {
    pool_test::make_slot(slot(n), n, checkout.value_or(repo.work));
    date_back(n);
  }
  void date_back(std::uint32_t n) {
    SlotRecord r = *parse_slot_record(read_file(slot(n) / "slot.json"));
    r.created = kOld;
    ASSERT_TRUE(write_slot_record(slot(n), r).ok());
  }
  void open_session(const std::string& token, const fs::path& run_root, std::optional<std::uint32_t> n) {
    ASSERT_TRUE(workspace::create_session_record(pool_test::session_in(token, run_root, n)).ok());
  }
  SlotRecord record_of(std::uint32_t n) const { return *parse_slot_record(read_file(slot(n) / "slot.json")); }
};

std::uint32_t granted(const Result<PoolAdmission>& a) {
  EXPECT_TRUE(a.ok()) << a.error().fmt();
  if (!a.ok() || !a->slot) return 0;
  return a->slot->number;
}

TEST_F(AcquireTest, PoolZeroWithUnlimitedOverflowIsOverflowAndTheLockTravelsWithTheAnswer) {
  make(1);
  auto admission = acquire_slot(request(0, workspaces::Unlimited{}, 1));
  ASSERT_TRUE(admission.ok()) << admission.error().fmt();
  EXPECT_TRUE(admission->is_overflow());
  const std::string lock = pool_lock_name(pool);
  EXPECT_TRUE(*locks::is_held(lock));

  // Another acquisition waits for the lock and gives up after the time limit.
  ScopedEnv quick("KORVEL_LOCK_TIMEOUT_SECONDS", "0.5");
  PoolAdmission moved = std::move(*admission);
  auto blocked = acquire_slot(request(0));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message().rfind("timed out after 0.5s waiting for " + lock, 0), 0u)
      << blocked.error().message();
  { PoolAdmission dropped = std::move(moved); }
  // The waiter that timed out may still take the freed lock for a moment before it lets go: the
  // lock is free once it is seen free twice, a while apart.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool freed = false;
  while (!freed && std::chrono::steady_clock::now() < until) {
    if (!*locks::is_held(lock)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      freed = !*locks::is_held(lock);
    }
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(freed);
  EXPECT_TRUE(acquire_slot(request(0, workspaces::Unlimited{}, 1)).ok());
  EXPECT_TRUE(fs::exists(slot(1) / "slot.json")) << "the configured size keeps slot 1";
  // A configured size of 0 trims every free slot, even when this open asks for no slot.
  EXPECT_TRUE(acquire_slot(request(0)).ok());
  EXPECT_FALSE(fs::exists(slot(1)));
}

TEST_F(AcquireTest, TheRefusalNamesWhatHoldsThePool) {
  auto a = pool_test::session_in("s-a", home.path() / "runs/a", std::nullopt);
  a.owner_pid = workspace::current_owner_pid();
  a.owner_started = workspace::current_owner_started();
  ASSERT_TRUE(workspace::create_session_record(a).ok());
  open_session("s-b", home.path() / "runs/b", std::nullopt);

  auto refused = acquire_slot(request(0, std::uint32_t{2}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::PoolExhausted);
  EXPECT_EQ(refused.error().exit_code(), 4);
  const std::string runs = (home.path() / "runs").string();
  EXPECT_EQ(refused.error().fmt(),
            "pool exhausted: no session of example.com/acme/tool can be placed now: its pool is 0 (from KORVEL_POOL) — "
            "0 created, 0 idle, 0 in use, 0 maintaining — and its overflow is 2 (from workspaces.yml) with 2 in use. "
            "Held by: under runs/: session s-a on korvel/s-a in " + runs + "/a/worktree, opened by pid " +
                std::to_string(a.owner_pid) + " (live); under runs/: session s-b on korvel/s-b in " + runs +
                "/b/worktree, opened by pid 7 (live). Close a session, raise pool or overflow for this identity in " +
                (home.path() / "workspaces.yml").string() + ", or open this one with `--overflow unlimited`");
  EXPECT_FALSE(*locks::is_held(pool_lock_name(pool))) << "the refusal releases the pool lock";
}

TEST_F(AcquireTest, TheRefusalListsEverySlotThenTheRunClones) {
  RepoFixture other;
  make(1, other.work);                       // idle, bound elsewhere
  make(2);                                   // in use
  open_session("s-two", slot(2), 2);
  make(3);                                   // maintaining
  SlotRecord claimed = record_of(3);
  claimed.maintaining = Claim{workspace::current_owner_pid(), *workspace::current_owner_started(), kOld};
  ASSERT_TRUE(write_slot_record(slot(3), claimed).ok());
  make(4, other.work);                       // broken, bound elsewhere
  fs::remove_all(slot(4) / "worktree");
  open_session("s-run", home.path() / "runs/r", std::nullopt);

  auto refused = acquire_slot(request(4, std::uint32_t{1}));
  ASSERT_FALSE(refused.ok());
  const std::string msg = refused.error().message();
  EXPECT_NE(msg.find("its pool is 4 (from KORVEL_POOL) — 4 created, 1 idle, 1 in use, 1 maintaining — and its "
                     "overflow is 1 (from workspaces.yml) with 1 in use. Held by: slot 1: idle, bound to " +
                     other.work.string() + "; slot 2: session s-two on korvel/s-two in " + (slot(2) / "worktree").string() +
                     ", opened by pid 7 (live); slot 3: a maintenance run, pid " +
                     std::to_string(workspace::current_owner_pid()) + ", since " + kOld + "; slot 4: broken — its worktree at " +
                     (slot(4) / "worktree").string() + " is missing or not a repository; under runs/: session s-run on korvel/s-run in " +
                     (home.path() / "runs/r/worktree").string() + ", opened by pid 7 (live). Close a session"),
            std::string::npos)
      << msg;

  // With nothing at all, nothing holds it.
  fs::remove_all(pool);
  fs::remove_all(home.path() / "sessions");
  auto empty = acquire_slot(request(0, std::uint32_t{0}));
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().message().find("with 0 in use. Nothing holds it. Close a session"), std::string::npos)
      << empty.error().message();
}

TEST_F(AcquireTest, TheLowestFreeIdleSlotOfTheCheckoutIsGrantedAndAHeldOneSkipped) {
  make(1);
  make(3);
  {
    auto a = acquire_slot(request(3));
    EXPECT_EQ(granted(a), 1u);
    EXPECT_EQ(a->slot->reuse, SlotReuse::CloneAndWorktreeKept);
    EXPECT_EQ(a->slot->directory, slot(1));
    EXPECT_TRUE(*locks::is_held(run_lock_name(slot(1))));
  }
  EXPECT_FALSE(*locks::is_held(run_lock_name(slot(1)))) << "dropping the lease releases the run lock";
  auto busy = locks::try_lock(run_lock_name(slot(1)), false);
  ASSERT_TRUE(busy.ok() && *busy);
  EXPECT_EQ(granted(acquire_slot(request(3))), 3u);
}

TEST_F(AcquireTest, AContinuedBranchPrefersTheSlotItsLastSessionUsed) {
  make(1);
  make(3);
  auto closed = [&](const std::string& token, std::uint32_t n, const std::string& branch) {
    auto r = pool_test::session_in(token, slot(n), n);
    r.branch = branch;
    r.state = workspace::SessionState::Closed;
    ASSERT_TRUE(workspace::create_session_record(r).ok());
  };
  closed("s-old", 1, "feature");
  closed("s-new", 3, "feature");
  closed("s-else", 1, "other");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(*workspace::session_record_path("s-old"), now - std::chrono::hours(2));
  fs::last_write_time(*workspace::session_record_path("s-new"), now - std::chrono::hours(1));
  fs::last_write_time(*workspace::session_record_path("s-else"), now);

  SlotRequest continuing = request(3);
  continuing.continued_branch = "feature";
  EXPECT_EQ(granted(acquire_slot(continuing)), 3u);
  continuing.continued_branch = "other";
  EXPECT_EQ(granted(acquire_slot(continuing)), 1u);
  EXPECT_EQ(granted(acquire_slot(request(3))), 1u);
}

TEST_F(AcquireTest, ASlotOfAnotherCheckoutIsNeverGrantedAndCutsTakeTheLowestFreeNumber) {
  RepoFixture other;
  make(2, other.work);
  write_file(pool / "1", "a file where slot 1 would go");
  auto a = acquire_slot(request(3));
  EXPECT_EQ(granted(a), 3u);
  EXPECT_EQ(a->slot->reuse, SlotReuse::Empty);
  SlotRecord cut = record_of(3);
  EXPECT_EQ(cut.execution_checkout, repo.work);
  EXPECT_EQ(cut.identity, kIdentity);
  EXPECT_FALSE(cut.maintaining.has_value());
  std::vector<std::string> inside;
  for (const auto& e : fs::directory_iterator(slot(3))) inside.push_back(e.path().filename().string());
  EXPECT_EQ(inside, std::vector<std::string>{"slot.json"});
  a = Result<PoolAdmission>(Error::InvalidInput("dropped"));

  // No room: the overflow.
  open_session("s-three", slot(3), 3);
  auto full = acquire_slot(request(2));
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(full->is_overflow());
  full = Result<PoolAdmission>(Error::InvalidInput("dropped"));

  // A removed slot's number is taken again.
  fs::remove(pool / "1");
  ASSERT_EQ(remove_slot(slot(2)), std::nullopt);
  EXPECT_EQ(granted(acquire_slot(request(3))), 1u);
}

TEST_F(AcquireTest, BrokenSlotsOfTheCheckoutAreRebuilt) {
  make(1);
  fs::remove_all(slot(1) / "worktree");
  {
    auto a = acquire_slot(request(1));
    EXPECT_EQ(granted(a), 1u);
    EXPECT_EQ(a->slot->reuse, SlotReuse::CloneKept);
    EXPECT_NE(record_of(1).created, kOld);
    EXPECT_TRUE(korvel::git::is_work_tree(slot(1) / "clone"));
    // The stale worktree entry is gone, so the worktree can be added again.
    git(slot(1) / "clone", {"worktree", "add", "-q", "--detach", (slot(1) / "worktree").string(), "HEAD"});
  }
  date_back(1);
  fs::remove_all(slot(1) / "clone");
  write_file(slot(1) / "worktree" / "left.txt", "leftover");
  {
    auto a = acquire_slot(request(1));
    EXPECT_EQ(granted(a), 1u);
    EXPECT_EQ(a->slot->reuse, SlotReuse::Empty);
    EXPECT_NE(record_of(1).created, kOld);
    EXPECT_FALSE(fs::exists(slot(1) / "worktree"));
  }
  // A sound broken slot (its record unreadable) keeps both directories.
  date_back(1);
  pool_test::make_slot_dirs(home.path() / "scratch", repo.work);
  fs::rename(home.path() / "scratch" / "clone", slot(1) / "clone");
  write_file(slot(1) / "slot.json", "garbage");
  auto a = acquire_slot(request(1));
  EXPECT_EQ(granted(a), 1u);
  EXPECT_EQ(a->slot->reuse, SlotReuse::CloneKept);
}

TEST_F(AcquireTest, ABrokenSlotWhoseCloneIsThereButDoesNotAnswerIsNeverWiped) {
  make(1);
  git(slot(1) / "worktree", {"checkout", "-q", "-b", "only-here"});
  write_file(slot(1) / "worktree" / "w.txt", "work\n");
  git(slot(1) / "worktree", {"add", "-A"});
  git(slot(1) / "worktree", {"commit", "-q", "-m", "only in the slot clone"});
  git(slot(1) / "worktree", {"checkout", "-q", "--detach"});
  write_file(slot(1) / "clone" / ".git" / "HEAD", "damaged\n");
  ASSERT_FALSE(korvel::git::is_work_tree(slot(1) / "clone"));
  auto a = acquire_slot(request(1));
  ASSERT_TRUE(a.ok()) << a.error().fmt();
  EXPECT_TRUE(a->is_overflow()) << "the slot is kept broken rather than rebuilt";
  EXPECT_TRUE(fs::exists(slot(1) / "clone" / ".git" / "refs" / "heads" / "only-here"));
  EXPECT_EQ(record_of(1).created, kOld);
}

// A worktree that stopped answering may still hold the last session's files: rebuilding the slot
// must keep exactly what pruning keeps.
TEST_F(AcquireTest, ABrokenWorktreeIsRebuiltOnlyWhenPruningWouldLetItGo) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& worktree)> damage;
    bool rebuilt;
    std::string left, left_content;  // a file the damaged worktree still holds
  } cases[] = {
      {"its .git gone, with uncommitted files",
       [](const fs::path& w) {
         write_file(w / "draft.txt", "unsaved\n");
         fs::remove(w / ".git");
       },
       false, "draft.txt", "unsaved\n"},
      {"its .git gone, with a commit on its detached HEAD",
       [](const fs::path& w) {
         write_file(w / "d.txt", "detached\n");
         git(w, {"add", "-A"});
         git(w, {"commit", "-q", "-m", "only on HEAD"});
         fs::remove(w / ".git");
       },
       false, "d.txt", "detached\n"},
      {"an empty directory", [](const fs::path& w) {
         fs::remove_all(w);
         fs::create_directories(w);
       },
       true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(pool);
    make(1);
    c.damage(slot(1) / "worktree");
    auto listing = list_slots(kIdentity, pool);
    ASSERT_TRUE(listing.ok());
    ASSERT_TRUE(is_broken(listing->slots.at(0).inspection.condition));
    const bool prunable = !slot_keep_reason(listing->slots.at(0), repo.work);
    EXPECT_EQ(prunable, c.rebuilt);
    const std::string before = read_file(slot(1) / "slot.json");
    auto a = acquire_slot(request(1));
    ASSERT_TRUE(a.ok()) << a.error().fmt();
    if (c.rebuilt) {
      EXPECT_EQ(granted(a), 1u);
      EXPECT_EQ(a->slot->reuse, SlotReuse::CloneKept);
    } else {
      EXPECT_TRUE(a->is_overflow()) << "the slot is left broken for someone to look at";
      EXPECT_EQ(record_of(1).created, kOld);
      EXPECT_EQ(test_support::read_file(slot(1) / "slot.json"), before);
      EXPECT_EQ(read_file(slot(1) / "worktree" / c.left), c.left_content);
    }
  }
}

TEST_F(AcquireTest, ARecordlessBrokenSlotLentByAnotherCheckoutIsNotReclaimed) {
  RepoFixture other;
  make(1, other.work);
  fs::remove(slot(1) / "slot.json");
  auto a = acquire_slot(request(2));
  EXPECT_EQ(granted(a), 2u) << "a new slot is cut instead";
  a = Result<PoolAdmission>(Error::InvalidInput("dropped"));
  ASSERT_EQ(remove_slot(slot(2)), std::nullopt);

  // The same slot lent by the request's own checkout is taken over.
  SlotRequest mine = request(2);
  mine.execution_checkout = other.work;
  auto b = acquire_slot(mine);
  EXPECT_EQ(granted(b), 1u);
  EXPECT_EQ(b->slot->reuse, SlotReuse::CloneAndWorktreeKept);
  EXPECT_EQ(record_of(1).execution_checkout, other.work);
}

TEST_F(AcquireTest, TrimmingRemovesFreeSurplusFromTheTopByTheConfiguredSize) {
  for (std::uint32_t n : {1u, 2u, 3u, 4u}) make(n);
  auto a = acquire_slot(request(2));
  EXPECT_EQ(granted(a), 1u);
  EXPECT_FALSE(fs::exists(slot(4)));
  EXPECT_FALSE(fs::exists(slot(3)));
  EXPECT_TRUE(fs::exists(slot(2)));
}

TEST_F(AcquireTest, TrimmingKeepsSlotsInUseDirtyOrHeld) {
  RepoFixture other;
  for (std::uint32_t n : {1u, 2u, 4u}) make(n);
  make(3, other.work);
  open_session("s-four", slot(4), 4);
  write_file(slot(4) / "slot.json", "damaged while in use");
  write_file(slot(3) / "worktree" / "draft.txt", "uncommitted");
  auto held = locks::try_lock(run_lock_name(slot(2)), false);
  ASSERT_TRUE(held.ok() && *held);
  auto a = acquire_slot(request(1, workspaces::Unlimited{}, 0));
  ASSERT_TRUE(a.ok()) << a.error().fmt();
  EXPECT_TRUE(a->is_overflow()) << "slot 1 is trimmed and the rest are not free";
  EXPECT_FALSE(fs::exists(slot(1)));
  for (std::uint32_t n : {2u, 3u, 4u}) EXPECT_TRUE(fs::exists(slot(n))) << n;
  EXPECT_EQ(read_file(slot(4) / "slot.json"), "damaged while in use") << "a held slot is never rebuilt";
}

TEST_F(AcquireTest, RemovingASlotNeedsItsRunLockAndNeverFollowsLinks) {
  make(1);
  const fs::path outside = home.path() / "outside";
  write_file(outside / "keep.txt", "precious");
  fs::create_directory_symlink(outside, slot(1) / "link");
  {
    auto held = locks::try_lock(run_lock_name(slot(1)), false);
    ASSERT_TRUE(held.ok() && *held);
    EXPECT_EQ(remove_slot(slot(1)), (SlotRemovalFailure{"a command is working in it right now", std::nullopt}));
  }
  EXPECT_EQ(remove_slot(slot(1)), std::nullopt);
  EXPECT_FALSE(fs::exists(slot(1)));
  EXPECT_EQ(read_file(outside / "keep.txt"), "precious");
}

TEST_F(AcquireTest, AParkedWorktreeIsDetachedAndClean) {
  make(1);
  const fs::path tree = slot(1) / "worktree";
  EXPECT_TRUE(worktree_is_parked(tree));
  write_file(tree / "draft.txt", "x");
  EXPECT_FALSE(worktree_is_parked(tree));
  fs::remove(tree / "draft.txt");
  git(tree, {"checkout", "-q", "-b", "work"});
  EXPECT_FALSE(worktree_is_parked(tree));
  EXPECT_FALSE(worktree_is_parked(home.path() / "nowhere"));
}

TEST_F(AcquireTest, LocatingAPoolResolvesTheRepositoryAndItsCheckout) {
  auto registered = registry::update([&](registry::Registry& r) -> Result<void> {
    r.identities[kIdentity] = registry::Identity{"https://example.com/acme/tool.git", registry::kNoGate};
    r.identities["example.com/acme/else"] = registry::Identity{"https://example.com/acme/else.git", registry::kNoGate};
    r.checkouts["tool"] = registry::Checkout{repo.work.string(), kIdentity};
    r.checkouts["stranger"] = registry::Checkout{"/src/stranger", "example.com/acme/else"};
    return {};
  });
  ASSERT_TRUE(registered.ok()) << registered.error().fmt();
  cli::SessionOpenArgs args;
  args.repo = "tool";
  auto where = locate_pool(args);
  ASSERT_TRUE(where.ok()) << where.error().fmt();
  EXPECT_EQ(where->repository.identity, kIdentity);
  EXPECT_EQ(where->execution_checkout, repo.work);
  EXPECT_EQ(where->family_dir, *workspace::run_root_family_dir(kIdentity));

  args.pool = 5;
  where = locate_pool(args);
  ASSERT_TRUE(where.ok()) << where.error().fmt();
  EXPECT_EQ(where->settings.pool, 5u);

  args.execution_checkout = "stranger";
  auto refused = locate_pool(args);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "execution checkout \"stranger\" belongs to identity \"example.com/acme/else\", not to "
            "\"example.com/acme/tool\"");
  args.repo = "nothing-registered";
  EXPECT_FALSE(locate_pool(args).ok());
}

}  // namespace
}  // namespace korvel::pool
