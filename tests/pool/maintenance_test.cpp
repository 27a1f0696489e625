/*
 * Runs the whole maintenance walk over a pool on disk, with real locks, sessions, processes and
 * git checkouts, and checks the report and the slot records left behind. A test usually declares a
 * command, creates slots, calls walk and unpacks the report with slots_of. Results have two
 * levels: one entry for each identity, which may say that the pool was not walked, and below it
 * one outcome for each slot. Everything is read from disk during the walk, so rules, claims and
 * locks have to be in place before it starts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "ids/ids.hpp"
#include "locks/locks.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "pool/acquire.hpp"
#include "pool/maintenance_walk.hpp"
#include "pool/ordered_timestamp.hpp"
#include "stream/artifact.hpp"
#include "support/pool_world.hpp"

namespace korvel::pool {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::read_file;
using test_support::write_file;
using testing::PoolWorld;

class Maintenance : public PoolWorld {
 protected:
  // A host rule for every repository: pool 9 and this shell line as the maintenance command.
  void host_rule(const std::string& script, const std::string& timeout = "20s", unsigned pool = 9) {
    // The script ends up inside single quotes in YAML, so it must not contain a single quote
    // itself. The file is written whole, so a second call replaces the earlier rule.
    write_file(home / "workspaces.yml", "version: 1\ndefault:\n  pool: " + std::to_string(pool) +
                                            "\n  maintain:\n    command: [sh, -c, '" + script + "']\n    timeout: " +
                                            timeout + "\n");
  }
  // A failed walk is recorded as a test failure and yields an empty report, so the size checks in
  // the callers stop the test.
  std::vector<MaintainEntry> walk(std::optional<workspaces::Span> older_than = std::nullopt) {
    cli::PoolMaintainArgs args;
    args.repo = "work";
    args.older_than = older_than;
    auto r = maintain_pool(args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().fmt());
    return r.ok() ? *r : std::vector<MaintainEntry>{};
  }
  // The result refers into the report, or to a static empty list when there is not exactly one
  // walked pool. A caller that passes walk() directly has to copy the result, as "auto slots"
  // does; binding a reference needs a report that stays alive, as in EachSlotByWhatHoldsIt.
  static const std::vector<SlotMaintenance>& slots_of(const std::vector<MaintainEntry>& report) {
    static const std::vector<SlotMaintenance> none;
    if (report.size() != 1) return none;
    auto* s = std::get_if<SlotsMaintained>(&report[0].outcome);
    return s ? s->slots : none;
  }
  // Reads the record, changes it and writes it back, so fields the change does not touch keep
  // their values. A failed write ends this helper, not the test that called it.
  void set_record(std::uint32_t n, const std::function<void(SlotRecord&)>& change) {
    SlotRecord r = record_of(n);
    change(r);
    ASSERT_TRUE(write_slot_record(slot_dir(n), r).ok());
  }
  // Counts days as 24 hours each. The extra seconds move a time clearly past a limit given in
  // whole days.
  static std::string days_ago(int days, int seconds_more = 0) {
    auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * days) - std::chrono::seconds(seconds_more);
    return ids::timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
  }
};

TEST_F(Maintenance, EachSlotByWhatHoldsIt) {
  host_rule("echo warmed in $(basename $(dirname $PWD))");
  make_slot(1);  // idle: maintained
  make_slot(2);  // a session works in it, and its record is damaged: still the session's
  open_session("s-ddddddddddd2", slot_dir(2), 2);
  write_file(slot_dir(2) / "slot.json", "{");
  make_slot(3);  // worktree gone
  fs::remove_all(slot_dir(3) / "worktree");
  make_slot(4);  // claimed by a live process that is not this run
  platform::ProcessSpec sleeper;
  // Has to outlast the walk, since the claim on slot 4 holds only while this process lives.
  sleeper.argv = {"sleep", "30"};
  auto live = platform::spawn(sleeper);
  ASSERT_TRUE(live.ok());
  const auto live_pid = static_cast<std::uint32_t>(live->pid());
  const auto live_started = platform::process_start_time(live_pid);
  ASSERT_TRUE(live_started);
  // The claim carries the real start time beside the pid, because pids are reused and the number
  // alone does not tell which process made the claim.
  set_record(4, [&](SlotRecord& r) { r.maintaining = Claim{live_pid, *live_started, "2026-01-02T03:04:05.006Z"}; });
  make_slot(5);  // claimed by a process that has ended: taken over
  platform::ProcessSpec quick;
  quick.argv = {"true"};
  auto dead = platform::spawn(quick);
  ASSERT_TRUE(dead.ok());
  const auto dead_pid = static_cast<std::uint32_t>(dead->pid());
  // Waiting collects the ended child. Until then its pid would remain in the process table and
  // could look alive.
  dead->wait();
  set_record(5, [&](SlotRecord& r) { r.maintaining = Claim{dead_pid, 12345, "2026-01-02T03:04:05.006Z"}; });
  make_slot(6);  // a command works in it
  // The test takes this lock itself, in the same process as the walk, and the walk still finds it
  // held.
  auto run_lock = locks::try_lock(run_lock_name(slot_dir(6)), false);
  ASSERT_TRUE(run_lock.ok() && *run_lock);
  const std::string record6 = read_file(slot_dir(6) / "slot.json");

  auto report = walk();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].identity, kIdentity);
  const auto& slots = slots_of(report);
  ASSERT_EQ(slots.size(), 6u);
  // Slots that were passed over are reported too, so the report has an entry for each of the six,
  // in number order.
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(slots[i].number, i + 1);

  // Indexes 0 and 4 are slots 1 and 5. Slot 5 running like the idle one shows that a claim by an
  // ended process does not block it.
  for (std::size_t i : {0u, 4u}) {
    auto* ran = std::get_if<SlotRan>(&slots[i].outcome);
    ASSERT_NE(ran, nullptr) << i;
    EXPECT_EQ(ran->outcome, MaintenanceOutcome::succeeded());
    ASSERT_TRUE(ran->log);
    // The command runs in the slot's worktree, so the parent directory's name is the slot number:
    // for index 4 the log reads "warmed in 5".
    EXPECT_EQ(*stream::read_artifact(*ran->log), "warmed in " + std::to_string(i + 1) + "\n");
    ASSERT_TRUE(ran->disk);
    EXPECT_GT(ran->disk->before_bytes, 0u);
    SlotRecord after = record_of(static_cast<std::uint32_t>(i + 1));
    // A finished run clears its claim and leaves outcome and time in the record. A claim left
    // behind would make the slot look as if it were still being maintained.
    EXPECT_FALSE(after.maintaining);
    EXPECT_EQ(after.last_outcome, MaintenanceOutcome::succeeded());
    ASSERT_TRUE(after.last_maintained);
    EXPECT_TRUE(ordered_timestamp(*after.last_maintained).ok());
  }
  // The session takes precedence over the damaged record, so the slot is not reported as unusable.
  EXPECT_EQ(slots[1].outcome, SlotOutcome(SlotHeldBySession{"s-ddddddddddd2"}));
  auto* broken = std::get_if<SlotNotUsable>(&slots[2].outcome);
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->reason, "its worktree at " + (slot_dir(3) / "worktree").string() + " is missing or not a repository");
  EXPECT_EQ(slots[3].outcome,
            SlotOutcome(SlotUnavailable{"a maintenance run this one did not start (pid " + std::to_string(live_pid) +
                                        ") has claimed it since 2026-01-02T03:04:05.006Z"}));
  EXPECT_EQ(slots[5].outcome, SlotOutcome(SlotUnavailable{"a command is working in it right now"}));
  EXPECT_EQ(read_file(slot_dir(6) / "slot.json"), record6);  // untouched
  EXPECT_EQ(read_file(slot_dir(2) / "slot.json"), "{");
  live->kill_and_wait();
}

TEST_F(Maintenance, FailuresAreOutcomesWithTheirExitCodes) {
  host_rule("exit 3");
  make_slot(1);
  auto slots = slots_of(walk());
  ASSERT_EQ(slots.size(), 1u);
  auto* ran = std::get_if<SlotRan>(&slots[0].outcome);
  ASSERT_NE(ran, nullptr);
  // The exit code is kept in the report as well as in the slot's record.
  EXPECT_EQ(ran->outcome, MaintenanceOutcome::failed(3));
  EXPECT_EQ(record_of(1).last_outcome, MaintenanceOutcome::failed(3));

  write_file(home / "workspaces.yml",
             "version: 1\ndefault:\n  pool: 9\n  maintain:\n    command: [korvel-no-such-program]\n");
  // The slot was maintained a moment ago, but without an age limit it is due again.
  slots = slots_of(walk());
  ASSERT_EQ(slots.size(), 1u);
  ran = std::get_if<SlotRan>(&slots[0].outcome);
  ASSERT_NE(ran, nullptr);
  // A program that never started has no exit code, so the failure carries none, unlike the 3
  // above.
  EXPECT_EQ(ran->outcome, MaintenanceOutcome::failed(std::nullopt));
  EXPECT_EQ(*stream::read_artifact(*ran->log),
            "korvel-no-such-program could not be started: No such file or directory (os error 2)\n");
}

TEST_F(Maintenance, AnOutputThatCannotBeKeptIsAWarning) {
  host_rule("echo lost");
  make_slot(1);
  // A plain file where the artifacts directory belongs makes storing the output fail, while the
  // command itself runs normally.
  write_file(home / "artifacts", "not a directory");
  ::testing::internal::CaptureStderr();
  auto slots = slots_of(walk());
  std::string err = ::testing::internal::GetCapturedStderr();
  // Only the start of the warning is compared; the cause after "invalid input: " is left open.
  EXPECT_EQ(err.rfind("korvel: warning: the maintenance of slot 1 of github.com/acme/web is recorded without what it "
                      "wrote: invalid input: ",
                      0),
            0u)
      << err;
  ASSERT_EQ(slots.size(), 1u);
  auto* ran = std::get_if<SlotRan>(&slots[0].outcome);
  ASSERT_NE(ran, nullptr);
  // The missing log is the only loss: the outcome is still recorded as succeeded.
  EXPECT_FALSE(ran->log);
  EXPECT_EQ(record_of(1).last_outcome, MaintenanceOutcome::succeeded());
}

TEST_F(Maintenance, TheRepositorysOwnDeclarationWinsOverTheHostRule) {
  host_rule("echo host");
  // The declaration is read from the checkout's files as they are; it is not committed here. The
  // two commands print different words, so the log shows which one ran.
  write_file(checkout / "korvel.toml", "schema_version = 1\n[pool.maintain]\ncommand = [\"sh\", \"-c\", \"echo own\"]\n");
  make_slot(1);
  auto slots = slots_of(walk());
  ASSERT_EQ(slots.size(), 1u);
  auto* ran = std::get_if<SlotRan>(&slots[0].outcome);
  ASSERT_NE(ran, nullptr);
  EXPECT_EQ(*stream::read_artifact(*ran->log), "own\n");
}

// Goes through four reasons for not walking a pool, one after another. Each setup is undone before
// the next, as a leftover could hide the reason being tested.
TEST_F(Maintenance, NothingDeclaredUnreadableOrNoPool) {
  make_slot(1);
  auto report = walk();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].outcome, PoolMaintenance(NoMaintainCommand{}));

  write_file(checkout / "korvel.toml", "schema_version = 0\n");
  report = walk();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].outcome,
            PoolMaintenance(MaintenanceUnreadable{"invalid input: " + (checkout / "korvel.toml").string() +
                                                  ", line 1: schema_version must be at least 1"}));
  fs::remove(checkout / "korvel.toml");

  // Being on another branch is enough to refuse: the declaration counts as unreadable, although
  // the checkout itself is intact.
  git(checkout, {"checkout", "-q", "-b", "elsewhere"});
  report = walk();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].outcome,
            PoolMaintenance(MaintenanceUnreadable{
                "the publication checkout " + checkout.string() +
                " has elsewhere checked out rather than the base main, and a script probe runs at the base; "
                "`korvel sync` puts it back"}));
  git(checkout, {"checkout", "-q", "main"});

  // A command has to be declared first, or the answer would be NoMaintainCommand and the missing
  // pool would not be reached.
  host_rule("true");
  fs::remove_all(pool_dir);
  report = walk();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].outcome, PoolMaintenance(NoSlots{}));
  EXPECT_FALSE(fs::exists(*locks::lock_path("maintain:" + pool_dir.string())));  // no lock was taken
}

TEST_F(Maintenance, OlderThanKeepsRecentlyMaintainedSlots) {
  host_rule("true");
  make_slot(1);
  make_slot(2);
  const std::string recent = days_ago(6);
  set_record(1, [&](SlotRecord& r) { r.last_maintained = recent; });
  // One second past seven days, so the slot is due beyond doubt, while six days for slot 1 is
  // clearly below the limit.
  set_record(2, [&](SlotRecord& r) { r.last_maintained = days_ago(7, 1); });
  auto slots = slots_of(walk(workspaces::Span{7, workspaces::SpanUnit::Days}));
  ASSERT_EQ(slots.size(), 2u);
  // The outcome repeats the time of the last run exactly as it stands in the record.
  EXPECT_EQ(slots[0].outcome, SlotOutcome(SlotNotDue{recent}));
  EXPECT_TRUE(std::holds_alternative<SlotRan>(slots[1].outcome));
}

TEST_F(Maintenance, AnotherRunsPoolIsClaimedAndTouchedNot) {
  host_rule("true");
  make_slot(1);
  // The lock name joins "maintain:" and the pool's path, the same name the walk asks for, so the
  // two exclude each other for this pool.
  auto held = locks::try_lock("maintain:" + pool_dir.string(), false);
  ASSERT_TRUE(held.ok() && *held);
  auto report = walk();
  ASSERT_EQ(report.size(), 1u);
  // The holder named is this very process, since the test holds the lock and runs the walk itself.
  EXPECT_EQ(report[0].outcome, PoolMaintenance(PoolClaimed{platform::current_pid()}));
  EXPECT_FALSE(record_of(1).last_maintained);

  // The holder's text needs the "pid=" prefix and a number that fits 32 bits. A plus sign and a
  // line end are accepted; 4294967296 is one too large, and a bare "42" lacks the prefix.
  EXPECT_EQ(lock_holder_pid("pid=+42\n"), 42u);
  EXPECT_EQ(lock_holder_pid("pid=4294967296"), std::nullopt);
  EXPECT_EQ(lock_holder_pid("pid="), std::nullopt);
  EXPECT_EQ(lock_holder_pid("42"), std::nullopt);
}

TEST_F(Maintenance, ThePoolIsShrunkToItsSizeBeforeTheWalk) {
  // Size 2 with three slots leaves one too many. The choice starts at the top, passes over slot 3
  // because a session works in it, and removes slot 2. Slot 3 still appears in the report.
  host_rule("true", "20s", 2);
  make_slot(1);
  make_slot(2);
  make_slot(3);
  open_session("s-eeeeeeeeeee3", slot_dir(3), 3);  // in use: never shrunk away
  auto slots = slots_of(walk());
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].number, 1u);
  EXPECT_EQ(slots[1].number, 3u);
  EXPECT_FALSE(fs::exists(slot_dir(2)));
}

TEST_F(Maintenance, EveryRegisteredIdentityOnceInKeyOrder) {
  host_rule("true");
  test_support::RepoFixture second;
  // The identity follows the origin's address, so it has to be changed before the checkout is
  // registered.
  test_support::git(second.work, {"remote", "set-url", "origin", "https://github.com/acme/api.git"});
  gh.set_repo_visibility("acme/api", "public");
  ASSERT_EQ(korvel({"register", second.work.string()}).exit_code, 0);
  // This worktree shares the first checkout's origin and so its identity. Three registered
  // checkouts therefore give two entries.
  test_support::git(repo.work, {"worktree", "add", "-q", (home / "second-checkout").string()});
  ASSERT_EQ(korvel({"register", (home / "second-checkout").string()}).exit_code, 0);
  // Without a repository named, the walk covers the registered identities; api sorts before web
  // although it was registered later.
  auto r = maintain_pool(cli::PoolMaintainArgs{});
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].identity, "github.com/acme/api");
  EXPECT_EQ((*r)[1].identity, kIdentity);
}

TEST_F(Maintenance, TelemetryAfterEachRecordedSlot) {
  host_rule("true");
  make_slot(1);
  const fs::path file = home / "telemetry.json";
  {
    // Set only within this block, so the variable is gone before the bad paths are tried.
    test_support::ScopedEnv env("KORVEL_POOL_MAINTAIN_TELEMETRY", file.string());
    walk();
  }
  const std::string text = read_file(file);
  std::size_t at = 0;
  // Each search starts where the last key was found, so keys in another order would fail. The last
  // two strings include the closing quote and null, which checks their values too.
  for (const char* key : {"resolving_seconds", "claiming_seconds", "before_seconds", "after_seconds",
                          "recording_seconds", "before_entries\":null", "after_entries\":null"}) {
    std::size_t found = text.find(std::string("\"") + key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << text;
    at = found;
  }
  EXPECT_EQ(text.back(), '}');

  // A relative path, an existing directory, and a path whose parent does not exist: all three get
  // the same warning.
  for (const std::string& bad : {std::string("relative.json"), home.path().string(), (home / "no" / "x").string()}) {
    test_support::ScopedEnv env("KORVEL_POOL_MAINTAIN_TELEMETRY", bad);
    ::testing::internal::CaptureStderr();
    auto slots = slots_of(walk());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "korvel: warning: cannot record maintenance telemetry at " + bad +
                       ": telemetry requires an absolute regular file path with an existing parent directory\n");
    ASSERT_EQ(slots.size(), 1u);
    // Telemetry that cannot be written does not hold up maintenance: the slot runs all the same.
    EXPECT_TRUE(std::holds_alternative<SlotRan>(slots[0].outcome));
  }
}

}  // namespace
}  // namespace korvel::pool
