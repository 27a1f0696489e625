/*
 * Tests named file locks that exclude both other processes and other handles in the same process.
 * LockHome gives each test a private KORVEL_HOME, and hold() starts a helper process that takes a
 * lock there, so contention is real. try_lock answers at once, acquire waits up to
 * KORVEL_LOCK_TIMEOUT_SECONDS, and is_held only asks. An exclusive holder writes its pid into the
 * lock file, and the time-out message quotes it.
 */
#include "locks/locks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "ids/ids.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

using namespace korvel;
using namespace std::chrono;
using korvel::test_support::ScopedEnv;
using korvel::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Member order matters: env is built from dir's path, so dir must be declared first. The
// constructor removes a timeout inherited from the surrounding environment, which leaves the
// default of 900 seconds.
struct LockHome {
  TempDir dir;
  ScopedEnv env{"KORVEL_HOME", dir.path().string()};
  LockHome() { env.set("KORVEL_LOCK_TIMEOUT_SECONDS", std::nullopt); }
};

// The record has no trailing newline, and the tests compare the whole file with it.
std::string pid_record() { return "pid=" + std::to_string(::getpid()); }

// Starts the helper holding a lock; returns once it reports "locked" (or its refusal).
struct Holder {
  platform::Child child;
  std::string first_line;
};
Holder hold(const std::vector<std::string>& argv, const fs::path& home) {
  platform::ProcessSpec s;
  s.argv = argv;
  // The child must resolve a lock name to the same file as the test, so it gets the same home.
  s.env_overrides["KORVEL_HOME"] = home.string();
  auto c = platform::spawn(s);
  EXPECT_TRUE(c.ok());
  Holder h{std::move(*c), ""};
  // Reading a byte at a time blocks until the child has printed its line. End of file or an error
  // also ends the loop, so a child that dies early gives a short or empty first_line instead of a
  // hang.
  char ch;
  while (::read(h.child.stdout_fd().get(), &ch, 1) == 1 && ch != '\n') h.first_line += ch;
  return h;
}

const std::string kChild = std::string(KORVEL_TEST_TOOLS_DIR) + "/proc_child";

}  // namespace

// Surrounding whitespace is ignored, and there are two kinds of refusal. Text that does not read
// as a decimal number must be "a number of seconds"; a number that is zero, negative or not finite
// must be "above zero". 1e400 overflows a double to infinity and so falls in the second group,
// while 5e-324, the smallest positive double, is accepted. Hexadecimal and nan(1), which C's
// strtod would take, are refused.
TEST(LockTimeout, Table) {
  struct Case {
    std::optional<std::string> value;
    std::optional<double> seconds;
    std::string error;
  } cases[] = {
      {std::nullopt, 900, ""},
      {" 30 ", 30, ""},
      {"\t30\n", 30, ""},
      {"1e3", 1000, ""},
      {"0.5", 0.5, ""},
      {"+2.25", 2.25, ""},
      {"5.", 5, ""},
      {".5", 0.5, ""},
      {"5e-324", 5e-324, ""},
      {"1e30", 1e30, ""},
      {"0", std::nullopt, "must be a finite number of seconds above zero, not \"0\""},
      {"-0", std::nullopt, "must be a finite number of seconds above zero, not \"-0\""},
      {"-5", std::nullopt, "must be a finite number of seconds above zero, not \"-5\""},
      {"inf", std::nullopt, "must be a finite number of seconds above zero, not \"inf\""},
      {"Infinity", std::nullopt, "must be a finite number of seconds above zero, not \"Infinity\""},
      {"NaN", std::nullopt, "must be a finite number of seconds above zero, not \"NaN\""},
      {"1e400", std::nullopt, "must be a finite number of seconds above zero, not \"1e400\""},
      {"abc", std::nullopt, "must be a number of seconds, not \"abc\""},
      {"", std::nullopt, "must be a number of seconds, not \"\""},
      {"0x10", std::nullopt, "must be a number of seconds, not \"0x10\""},
      {"nan(1)", std::nullopt, "must be a number of seconds, not \"nan(1)\""},
      {"1e", std::nullopt, "must be a number of seconds, not \"1e\""},
      {".", std::nullopt, "must be a number of seconds, not \".\""},
      {" 3 0", std::nullopt, "must be a number of seconds, not \" 3 0\""},
      {"\x01\t", std::nullopt, "must be a number of seconds, not \"\\u{1}\\t\""},
      {"a\"b\\", std::nullopt, "must be a number of seconds, not \"a\\\"b\\\\\""},
  };
  for (const auto& c : cases) {
    auto r = locks::parse_lock_timeout(c.value);
    if (c.seconds) {
      ASSERT_TRUE(r.ok()) << *c.value << ": " << r.error().fmt();
      EXPECT_EQ(*r, *c.seconds);
    } else {
      ASSERT_FALSE(r.ok()) << *c.value;
      EXPECT_EQ(r.error().fmt(), "invalid input: KORVEL_LOCK_TIMEOUT_SECONDS " + c.error);
    }
  }
  // Up to here the parser got its values directly; lock_timeout() reads the variable itself.
  ScopedEnv env("KORVEL_LOCK_TIMEOUT_SECONDS", "12");
  EXPECT_EQ(*locks::lock_timeout(), 12);
}

TEST(LockTimeout, SecondsAreWrittenShortestWithoutExponent) {
  EXPECT_EQ(locks::format_seconds(900), "900");
  EXPECT_EQ(locks::format_seconds(0.5), "0.5");
  EXPECT_EQ(locks::format_seconds(2.25), "2.25");
  // 0.1 has no exact binary form, so this needs the shortest digits that read back to the same
  // double, not the full expansion.
  EXPECT_EQ(locks::format_seconds(0.1), "0.1");
  EXPECT_EQ(locks::format_seconds(1e21), "1000000000000000000000");
  EXPECT_EQ(locks::format_seconds(1e-7), "0.0000001");
}

TEST(Locks, LockFileIsNamedByTheDigestOfTheName) {
  LockHome home;
  // Hashing keeps characters of the name, such as the colons in review-reply:a:b, out of the file
  // name.
  EXPECT_EQ(*locks::lock_path("registry"), home.dir / "locks" / (ids::sha256_hex("registry") + ".lock"));
}

TEST(Locks, FreeLockIsTakenAtOnceAndRecordsTheOwner) {
  LockHome home;
  auto start = steady_clock::now();
  auto guard = locks::acquire("registry");
  ASSERT_TRUE(guard.ok()) << guard.error().fmt();
  EXPECT_LT(steady_clock::now() - start, seconds(1));
  EXPECT_EQ(test_support::read_file(*locks::lock_path("registry")), pid_record());
  EXPECT_TRUE(*locks::is_held("registry"));
  guard->release();
  // The record stays after release, and nobody holds it.
  EXPECT_EQ(test_support::read_file(*locks::lock_path("registry")), pid_record());
  // A pid in the file is therefore no proof of a holder; only the lock itself tells.
  EXPECT_FALSE(*locks::is_held("registry"));
}

TEST(Locks, SharedHoldersCoexistAndExcludeExclusive) {
  LockHome home;
  // The second argument asks for a shared lock. The result has two layers: the outer one reports
  // failure, while an empty optional inside means the lock is busy.
  auto a = locks::try_lock("run:x", true);
  ASSERT_TRUE(a.ok() && a->has_value());
  // A shared holder is enough for the lock to count as held.
  EXPECT_TRUE(*locks::is_held("run:x"));
  auto b = locks::try_lock("run:x", true);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->has_value());
  auto c = locks::try_lock("run:x", false);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->has_value());
  // Shared holders write no record.
  EXPECT_EQ(test_support::read_file(*locks::lock_path("run:x")), "");
}

// The lock belongs to the handle: a second handle in the same process is another holder.
TEST(Locks, SecondHandleInTheSameProcessIsExcluded) {
  // POSIX fcntl locks belong to the process, so with them the second attempt would succeed.
  LockHome home;
  auto a = locks::try_lock("pool:x", false);
  ASSERT_TRUE(a.ok() && a->has_value());
  auto b = locks::try_lock("pool:x", false);
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->has_value());
  // The held-test's own handle does not drop the real lock when it closes.
  EXPECT_TRUE(*locks::is_held("pool:x"));
  // Asked twice on purpose: had the first question dropped the lock on closing its handle, this
  // one would return false.
  EXPECT_TRUE(*locks::is_held("pool:x"));
  auto c = locks::try_lock("pool:x", false);
  EXPECT_FALSE(c->has_value());
  // Destroying the guard releases the lock, with no explicit release().
  a->reset();
  auto d = locks::try_lock("pool:x", false);
  EXPECT_TRUE(d->has_value());
}

// Asking about a lock must have no side effect: a missing file or directory simply means not held.
TEST(Locks, HeldTestOnANeverCreatedLockCreatesNothing) {
  LockHome home;
  EXPECT_FALSE(*locks::is_held("never"));
  EXPECT_FALSE(fs::exists(home.dir / "locks"));
}

TEST(Locks, CrossProcessExclusion) {
  LockHome home;
  auto holder = hold({kChild, "lock", "registry", "exclusive", "20000"}, home.dir.path());
  ASSERT_EQ(holder.first_line, "locked");
  EXPECT_TRUE(*locks::is_held("registry"));
  // Even a shared request is refused while another process holds the lock exclusively.
  auto mine = locks::try_lock("registry", true);
  ASSERT_TRUE(mine.ok());
  EXPECT_FALSE(mine->has_value());
  // A second process is refused too.
  auto other = hold({kChild, "lock", "registry", "exclusive", "0"}, home.dir.path());
  EXPECT_EQ(other.first_line, "busy");
  // The kernel drops the lock when the process's descriptors close, so a killed holder needs no
  // cleanup.
  holder.child.kill_and_wait();
  // The end of the holding process releases the lock.
  auto after = locks::try_lock("registry", false);
  EXPECT_TRUE(after->has_value());
}

TEST(Locks, TimeOutNamesTheOwner) {
  LockHome home;
  home.env.set("KORVEL_LOCK_TIMEOUT_SECONDS", "0.3");
  auto holder = hold({kChild, "lock", "releases:x", "exclusive", "20000"}, home.dir.path());
  ASSERT_EQ(holder.first_line, "locked");
  auto start = steady_clock::now();
  auto r = locks::acquire("releases:x");
  auto waited = steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt(), "invalid input: timed out after 0.3s waiting for releases:x; owner: pid=" +
                                 std::to_string(holder.child.pid()) +
                                 " (raise KORVEL_LOCK_TIMEOUT_SECONDS if this wait is legitimate)");
  // The limit is 300 ms; the lower bound leaves 10 ms of slack for timing. The upper bound shows
  // that the wait ended by time-out and not with the holder.
  EXPECT_GE(waited, milliseconds(290));
  EXPECT_LT(waited, seconds(3));
  // The lock thread left behind releases the lock if it is granted late.
  holder.child.kill_and_wait();
  // The abandoned thread may win the lock first and keep it for a moment, so one attempt could
  // find it busy. The loop retries for about 2 seconds, 200 times 10 ms.
  std::optional<locks::LockGuard> later;
  for (int i = 0; i < 200 && !later; ++i) {
    auto t = locks::try_lock("releases:x", false);
    // Moved out of the loop's local result, so the lock outlives this pass.
    if (t->has_value()) later = std::move(**t);
    else std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(later.has_value());
}

TEST(Locks, TimeOutWithAnUnreadableRecordSaysUnknownOwner) {
  LockHome home;
  home.env.set("KORVEL_LOCK_TIMEOUT_SECONDS", "0.2");
  auto path = *locks::lock_path("review-reply:a:b");
  // A shared holder writes no record: the file is empty.
  auto holder = hold({kChild, "lock", "review-reply:a:b", "shared", "20000"}, home.dir.path());
  ASSERT_EQ(holder.first_line, "locked");
  auto r = locks::acquire("review-reply:a:b");
  ASSERT_FALSE(r.ok());
  // An empty file offers no pid to quote, so the message falls back to fixed words.
  EXPECT_NE(r.error().fmt().find("; owner: unknown owner (raise"), std::string::npos) << r.error().fmt();
}

TEST(Locks, BlockingAcquireWaitsForTheHolderToLeave) {
  LockHome home;
  // This holder is not killed; its short hold time lets it leave while acquire is waiting.
  auto holder = hold({kChild, "lock", "pool:w", "exclusive", "300"}, home.dir.path());
  ASSERT_EQ(holder.first_line, "locked");
  auto r = locks::acquire("pool:w");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  // The child's record must be replaced whole: if its pid were longer, leftover digits would break
  // this match.
  EXPECT_EQ(test_support::read_file(*locks::lock_path("pool:w")), pid_record());
}

// A limit too large for a deadline means waiting without one; a free lock is still taken at once.
TEST(Locks, HugeTimeoutStillTakesAFreeLock) {
  LockHome home;
  // 1e300 seconds is far beyond what a 64-bit nanosecond clock can count, so adding it to the
  // current time would overflow.
  home.env.set("KORVEL_LOCK_TIMEOUT_SECONDS", "1e300");
  {
    auto r = locks::acquire("registry");
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    EXPECT_TRUE(*locks::is_held("registry"));
    EXPECT_EQ(test_support::read_file(*locks::lock_path("registry")), pid_record());
  }
  // Leaving the block destroyed the guard, which freed the lock.
  EXPECT_FALSE(*locks::is_held("registry"));
}

TEST(Locks, BadTimeoutFailsBeforeOpeningAnything) {
  LockHome home;
  home.env.set("KORVEL_LOCK_TIMEOUT_SECONDS", "abc");
  auto r = locks::acquire("registry");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt(), "invalid input: KORVEL_LOCK_TIMEOUT_SECONDS must be a number of seconds, not \"abc\"");
  // The timeout is parsed first, so a bad value leaves no directory behind.
  EXPECT_FALSE(fs::exists(home.dir / "locks"));
}

// flock(1) takes the same locks, so scripts can hold one.
TEST(Locks, InteroperatesWithFlockTool) {
  LockHome home;
  TempDir dir;
  fs::path file = dir / "korvel-fetch.lock";
  platform::ProcessSpec s;
  // With --close the command does not inherit the lock's descriptor. Only the flock process holds
  // the lock, so killing it frees the file even if the sleep is still running.
  s.argv = {"flock", "--exclusive", "--close", file.string(), "sh", "-c", "echo locked; sleep 20"};
  auto c = platform::spawn(s);
  ASSERT_TRUE(c.ok());
  char buf[7];
  // "locked" and its newline make 7 bytes, and they arrive only after flock has the lock.
  ASSERT_EQ(::read(c->stdout_fd().get(), buf, 7), 7);
  home.env.set("KORVEL_LOCK_TIMEOUT_SECONDS", "0.2");
  auto r = locks::acquire_at(file);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().fmt().find("waiting for " + file.string() + "; owner: unknown owner"), std::string::npos)
      << r.error().fmt();
  c->kill_and_wait();
  // Raised from 0.2 to leave time for the killed process's lock to go away.
  home.env.set("KORVEL_LOCK_TIMEOUT_SECONDS", "5");
  auto g = locks::acquire_at(file);
  ASSERT_TRUE(g.ok()) << g.error().fmt();
  EXPECT_EQ(test_support::read_file(file), pid_record());
}

// The caller of acquire_at must provide the parent directory, unlike acquire, which creates the
// locks directory itself.
TEST(Locks, AcquireAtCreatesNoDirectory) {
  LockHome home;
  auto r = locks::acquire_at(home.dir / "missing/x.lock");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt().rfind("invalid input: cannot open the lock at " + (home.dir / "missing/x.lock").string() +
                                      ": ",
                                  0),
            0u);
}

TEST(Locks, UnreachableLocksDirectoryIsReported) {
  LockHome home;
  test_support::write_file(home.dir / "locks", "not a directory");
  auto r = locks::acquire("registry");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt().rfind("invalid input: cannot create " + (home.dir / "locks").string() + ": ", 0), 0u)
      << r.error().fmt();
  // A plain file where the directory belongs is an error, not the "not held" answer that a missing
  // directory gives.
  auto h = locks::is_held("registry");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().fmt().rfind("invalid input: cannot read the lock at ", 0), 0u) << h.error().fmt();
}
