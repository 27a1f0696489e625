/*
 * Tests the store that keeps one JSON file per session in `sessions` under the KORVEL_HOME
 * directory, with a lock file per session in `locks/sessions`. The first tests go through listing,
 * reading, creating, claiming and updating, and check that a refusal leaves the stored file
 * unchanged. Others follow the chain of retries from a session to its newest successor. The last
 * two start a helper program, so that the lock is contended between processes: one checks that no
 * update is lost, the other that a wait ends with an error naming the holder.
 */
#include "workspace/session_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "workspace/liveness.hpp"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// Run as a separate process, because threads of this test alone would not show that the lock works
// between processes.
const std::string kWorker = std::string(KORVEL_TEST_TOOLS_DIR) + "/session_worker";

// Builds a valid record whose paths are absolute but name nothing on disk. It carries a stack_tip,
// which the update test needs in order to see it removed, and an owner pid without a start time.
Record make(const std::string& token, const std::string& identity = "github.com/acme/tool") {
  Record r;
  r.token = token;
  r.identity = identity;
  r.alias = "tool";
  r.branch = "korvel/" + token;
  r.base = "main";
  r.stack_tip = "abc";
  r.worktree = "/w/" + token + "/tree";
  r.clone = "/w/" + token + "/clone";
  r.run_root = "/w/" + token;
  r.execution_checkout = "/src/tool";
  r.publication_checkout = "/src/tool";
  r.owner_pid = 7;
  return r;
}

// Gives a test its own empty KORVEL_HOME. The order of the members matters: `dir` is built first
// because `env` reads its path, and it is destroyed last. The timeout variable is overridden so
// that a value from the surrounding environment cannot change how long a test waits for a lock.
struct Home {
  TempDir dir;
  ScopedEnv env{"KORVEL_HOME", dir.path().string()};
  ScopedEnv timeout{"KORVEL_LOCK_TIMEOUT_SECONDS", std::nullopt};
  fs::path sessions() const { return dir.path() / "sessions"; }
};

TEST(SessionStore, ListingWithoutADirectoryIsEmpty) {
  Home home;
  auto list = list_session_records();
  ASSERT_TRUE(list.ok()) << list.error().fmt();
  EXPECT_TRUE(list->empty());
}

TEST(SessionStore, ListingSortsByTokenIgnoresOtherFilesAndFailsOnABadName) {
  Home home;
  // Created in the reverse of the expected order, so the sorted result cannot come from the order
  // of creation.
  ASSERT_TRUE(create_session_record(make("s-b")).ok());
  ASSERT_TRUE(create_session_record(make("s-a")).ok());
  write_file(home.sessions() / "notes.txt", "x");
  auto list = list_session_records();
  ASSERT_TRUE(list.ok()) << list.error().fmt();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].token, "s-a");
  EXPECT_EQ((*list)[1].token, "s-b");

  // A .json file has to be named after a token. One bad name fails the whole listing, whereas
  // notes.txt was simply passed over.
  write_file(home.sessions() / "bad name.json", "{}");
  auto bad = list_session_records();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().fmt(), "invalid input: \"bad name\" is not a session token; `korvel session open` prints one");
}

TEST(SessionStore, ReadRefusals) {
  Home home;
  auto traversal = read_session_record("../x");
  ASSERT_FALSE(traversal.ok());
  EXPECT_EQ(traversal.error().message(), "\"../x\" is not a session token; `korvel session open` prints one");
  // A refused token must leave nothing behind, not even the sessions directory.
  EXPECT_FALSE(fs::exists(home.sessions()));
  auto missing = read_session_record("s-none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no session \"s-none\" is open; `korvel session open` prints a token");
}

TEST(SessionStore, CreateRefusesAnExistingFileAndLeavesItAlone) {
  Home home;
  ASSERT_TRUE(create_session_record(make("s-a")).ok());
  const fs::path path = home.sessions() / "s-a.json";
  const std::string before = read_file(path);
  Record other = make("s-a");
  other.alias = "changed";
  auto again = create_session_record(other);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "a session record for s-a already exists at " + path.string() + "; a token names one session");
  EXPECT_EQ(read_file(path), before);
  // The lock file stays after the call that took the lock, so finding it does not mean that the
  // lock is held.
  EXPECT_TRUE(fs::exists(home.dir.path() / "locks" / "sessions" / "s-a.lock"));
}

TEST(SessionStore, ClaimReopensAndOwnsTheSession) {
  Home home;
  Record r = make("s-a");
  r.state = SessionState::Closed;
  ASSERT_TRUE(create_session_record(r).ok());
  auto claimed = claim_session_record("s-a");
  ASSERT_TRUE(claimed.ok()) << claimed.error().fmt();
  auto back = read_session_record("s-a");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->state, SessionState::Open);
  EXPECT_EQ(back->owner_pid, session_owner().pid);
  // make() recorded pid 7 without a start time, so both values found here must come from the
  // claim.
  ASSERT_TRUE(back->owner_started.has_value());
  EXPECT_TRUE(owner_is_live(back->owner_pid, back->owner_started));
}

TEST(SessionStore, UpdateRecordsTheChangeBaseAndCloses) {
  Home home;
  ASSERT_TRUE(create_session_record(make("s-a")).ok());
  // This one change sets the change base, closes the session and drops the stack tip that make()
  // had recorded.
  auto updated = update_session_record("s-a", SessionChange{true, "release", false});
  ASSERT_TRUE(updated.ok()) << updated.error().fmt();
  const std::string text = read_file(home.sessions() / "s-a.json");
  EXPECT_EQ(text.find("stack_tip"), std::string::npos) << text;
  EXPECT_NE(text.find("\"change_base\": \"release\""), std::string::npos);
  EXPECT_NE(text.find("\"state\": \"closed\""), std::string::npos);
}

TEST(SessionStore, StoringARetryChecksTheChainFirst) {
  Home home;
  ASSERT_TRUE(create_session_record(make("s-other", "github.com/acme/other")).ok());
  const struct {
    const char* what;
    std::string retry;
    std::string message;
  } cases[] = {
      {"itself", "s-a",
       "the session s-a cannot record that s-a continued its branch: the session s-a was retried by s-a, and following "
       "that reaches s-a again; a chain of retries that closes on itself names no newest session"},
      {"another identity", "s-other",
       "the session s-a cannot record that s-other continued its branch: that session belongs to "
       "\"github.com/acme/other\" and this one to \"github.com/acme/tool\", and a session continues a branch of its "
       "own repository"},
      {"no record", "s-gone",
       "the session s-a cannot record that s-gone continued its branch: invalid input: no session \"s-gone\" is open; "
       "`korvel session open` prints a token"},
  };
  ASSERT_TRUE(create_session_record(make("s-a")).ok());
  const std::string before = read_file(home.sessions() / "s-a.json");
  // The stored record has no retried_by, so comparing the whole file shows that a refused link was
  // not written. A link that got through would mislead later walks along the chain.
  for (const auto& c : cases) {
    Record r = make("s-a");
    r.retried_by = c.retry;
    auto st = store_session_record(r);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().message(), c.message) << c.what;
    EXPECT_EQ(read_file(home.sessions() / "s-a.json"), before) << c.what;
  }
}

TEST(SessionStore, RetryChainLeadsToTheNewest) {
  Home home;
  ASSERT_TRUE(create_session_record(make("s-3")).ok());
  Record two = make("s-2");
  two.retried_by = "s-3";
  ASSERT_TRUE(create_session_record(two).ok());
  Record one = make("s-1");
  one.retried_by = "s-2";
  ASSERT_TRUE(create_session_record(one).ok());
  // The chain runs from s-1 to s-2 to s-3, and s-3 names no retry, which makes it the newest.
  auto chain = retry_chain(one);
  ASSERT_TRUE(chain.ok) << chain.message;
  EXPECT_EQ(chain.newest.token, "s-3");
  // A session that was not retried is its own newest one.
  auto alone = retry_chain(make("s-3"));
  ASSERT_TRUE(alone.ok);
  EXPECT_EQ(alone.newest.token, "s-3");
}

TEST(SessionStore, JsonHelpers) {
  // A value that is not an object gives no members instead of an error; an object's members keep
  // their stored order, here b before a.
  EXPECT_TRUE(json_object_or_empty(records::Value::array()).empty());
  auto obj = records::parse_json(R"({"b":1,"a":2})");
  auto members = json_object_or_empty(*obj);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(json_text("x").as_string(), "x");
}

TEST(SessionStore, ConcurrentWritersLoseNoUpdateAndReadersAlwaysParse) {
  Home home;
  ASSERT_TRUE(create_session_record(make("s-a")).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  // Reads without pause while the workers write, so a half-written file would show up as a failed
  // read.
  std::thread reader([&] {
    while (!stop) {
      if (!read_session_record("s-a").ok()) ++bad_reads;
    }
  });
  // 4 workers with 25 bumps each must leave the label at 100. If two of them could read the same
  // number before either wrote, one step would be lost and the total would fall short.
  constexpr int kWorkers = 4, kEach = 25;
  std::vector<std::thread> workers;
  std::atomic<int> failed{0};
  for (int i = 0; i < kWorkers; ++i)
    workers.emplace_back([&] {
      auto r = test_support::run({kWorker, "bump", "s-a", std::to_string(kEach)});
      if (r.exit_code != 0) {
        ++failed;
        ADD_FAILURE() << r.err;
      }
    });
  for (auto& w : workers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(bad_reads, 0);
  auto r = read_session_record("s-a");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->labels.at("n"), std::to_string(kWorkers * kEach));
}

TEST(SessionStore, AHeldLockTimesOutNamingItsHolder) {
  Home home;
  // Short enough for the wait to end while the holder still has the lock.
  ScopedEnv timeout("KORVEL_LOCK_TIMEOUT_SECONDS", "0.3");
  // The holder prints "locked" once it has the lock; run() waits for it, so start it on a thread.
  std::thread holder([&] {
    test_support::run({kWorker, "hold", "s-a", "3000"});
  });
  const fs::path lock = home.dir.path() / "locks" / "sessions" / "s-a.lock";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The lock file's existence is not enough, since it may appear before its content. The `pid=`
  // text shows that the holder has written who it is, which the timeout message has to quote. The
  // five-second limit ends the loop if the holder does not start.
  while (std::chrono::steady_clock::now() < deadline &&
         (!fs::exists(lock) || read_file(lock).rfind("pid=", 0) != 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto got = lock_session("s-a");
  // Joined before the first ASSERT, because an ASSERT returns from the test and destroying a
  // joinable thread would end the program.
  holder.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("timed out after 0.3s waiting for " + lock.string() + "; owner: pid=", 0), 0u)
      << got.error().message();
  EXPECT_NE(got.error().message().find("(raise KORVEL_LOCK_TIMEOUT_SECONDS if this wait is legitimate)"),
            std::string::npos);
}

}  // namespace
}  // namespace korvel::workspace
