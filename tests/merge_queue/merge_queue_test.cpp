/*
 * Checks a merge queue kept in a JSON file per queue name, where each claimer adds a ticket and
 * goes once its ticket is at the head. Claims are made with with_ticket, whose result holds the
 * place until it is destroyed, and the file is then read back to see who is still listed. Threads
 * cover waiting, cancelling and timing out. Forked worker processes cover turns between processes
 * and a head that dies without releasing. Each test has its own home directory, so queue names can
 * be reused between tests.
 */
#include "merge_queue/merge_queue.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ids/ids.hpp"
#include "support/fixtures.hpp"

namespace korvel::merge_queue {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

class MergeQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home is set before any path is worked out, so state files land in the temporary
    // directory. Clearing the timeout keeps a value from the caller's environment from shortening
    // the waits.
    setenv("KORVEL_HOME", home.path().c_str(), 1);
    unsetenv("KORVEL_LOCK_TIMEOUT_SECONDS");
  }
  void TearDown() override {
    unsetenv("KORVEL_HOME");
    unsetenv("KORVEL_LOCK_TIMEOUT_SECONDS");
  }
  fs::path path_of(const std::string& queue) { return *state_path(queue); }
  // A failed read also returns an empty list, but the expectation has then already failed the
  // test, so it cannot pass for an empty queue.
  std::vector<std::string> listed(const std::string& queue) {
    auto s = read_state(path_of(queue));
    EXPECT_TRUE(s.ok());
    return s.ok() ? s->tickets : std::vector<std::string>{};
  }
  TempDir home{"korvel-queue"};
};

TEST_F(MergeQueue, StatePathNamesTheFileBySafeTailAndDigest) {
  struct Case {
    std::string queue;
    std::string safe;
  };
  // In the first row the colon, both backslashes and the dot each become a hyphen, so ":\" and
  // "\." give two hyphens apiece. The third name has 60 characters and keeps its last 48, the end
  // of a path being what tells repositories apart. In the last row each accented letter is two
  // bytes but yields one hyphen.
  const Case cases[] = {
      {"git:C:\\repo\\.git", "git-C--repo--git"},
      {"", ""},
      {std::string(12, 'a') + std::string(48, 'b'), std::string(48, 'b')},
      {"git:/r/\xc3\xa9t\xc3\xa9", "git--r--t-"},  // characters, not bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_part(c.queue), c.safe) << c.queue;
    EXPECT_EQ(path_of(c.queue), home.path() / "locks" / ("queue-" + c.safe + "-" + ids::short_id(c.queue) + ".json"));
  }
  // Names alike but for replaced characters share the safe part, not the file.
  EXPECT_EQ(safe_part("git:/a.b"), safe_part("git:/a-b"));
  // The digest is taken from the unaltered queue name, which keeps these two files apart.
  EXPECT_NE(path_of("git:/a.b"), path_of("git:/a-b"));
}

TEST_F(MergeQueue, ReadStateForms) {
  fs::path p = home.path() / "state.json";
  EXPECT_TRUE(read_state(p)->tickets.empty());  // absent

  // Bytes that are not UTF-8 count as an empty queue, whereas text with the wrong fields is an
  // error, as the later cases show.
  write_file(p, "\xff\xfe not utf-8");
  auto not_text = read_state(p);
  ASSERT_TRUE(not_text.ok());
  EXPECT_TRUE(not_text->tickets.empty());

  // The state may also be an array holding the version and then the tickets, with white space
  // around it.
  write_file(p, " [1, [\"a\", \"b\"]] \n");
  EXPECT_EQ(read_state(p)->tickets, (std::vector<std::string>{"a", "b"}));

  // Unknown fields are ignored and the order of fields does not matter.
  write_file(p, R"({"extra": true, "version": 1, "tickets": ["t"]})");
  EXPECT_EQ(read_state(p)->tickets, std::vector<std::string>{"t"});

  write_file(p, R"({"version": 2, "tickets": []})");
  EXPECT_EQ(read_state(p).error().message(),
            "the merge queue state at " + p.string() + " declares version 2, which this build does not read");

  // A repeated field is refused even when both values agree. Only the start of the message is
  // compared.
  write_file(p, "{\"version\": 1, \"version\": 1, \"tickets\": []}");
  auto dup = read_state(p);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message().rfind("the merge queue state at " + p.string() + " is unreadable: duplicate field `version`", 0),
            0u)
      << dup.error().message();

  // Column 14 is the closing brace, the point where the object ends without its tickets.
  write_file(p, R"({"version": 1})");
  EXPECT_EQ(read_state(p).error().message(),
            "the merge queue state at " + p.string() + " is unreadable: missing field `tickets` at line 1 column 14");
}

// The exact bytes are fixed here, including the empty list staying on one line. A default State
// has version 1.
TEST_F(MergeQueue, WriteStateIsPrettyWithoutTrailingNewline) {
  EXPECT_EQ(*write_state(State{}, "p"), "{\n  \"version\": 1,\n  \"tickets\": []\n}");
  EXPECT_EQ(*write_state(State{1, {"a"}}, "p"), "{\n  \"version\": 1,\n  \"tickets\": [\n    \"a\"\n  ]\n}");
}

TEST_F(MergeQueue, TicketTextIsHexPidNanosCounter) {
  std::string a = new_ticket();
  std::string b = new_ticket();
  EXPECT_NE(a, b);
  std::ostringstream pid;
  // The process id comes first in hexadecimal, so two tickets of one process share this prefix and
  // must differ in the later fields.
  pid << std::hex << ::getpid() << "-";
  EXPECT_EQ(a.rfind(pid.str(), 0), 0u) << a;
  // Two hyphens separate the three fields.
  EXPECT_EQ(std::count(a.begin(), a.end(), '-'), 2);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

TEST_F(MergeQueue, FirstClaimerIsHeadAtOnceAndReleaseEmptiesTheQueue) {
  {
    auto t = with_ticket("git:/repo", [] { return false; });
    ASSERT_TRUE(t.ok()) << t.error().fmt();
    EXPECT_EQ(t->position(), 1u);
    EXPECT_LT(t->waited(), std::chrono::seconds(1));
    EXPECT_EQ(listed("git:/repo"), std::vector<std::string>{t->ticket()});
  }
  // Leaving the block destroyed the ticket. Release takes the entry out but leaves the file in
  // place with an empty list.
  EXPECT_EQ(read_file(path_of("git:/repo")), "{\n  \"version\": 1,\n  \"tickets\": []\n}");
}

TEST_F(MergeQueue, SecondClaimerWaitsForTheFirst) {
  // Held in an optional so that the test can release the head at a chosen moment with reset().
  auto first = std::make_optional(*with_ticket("q", [] { return false; }));
  std::optional<Result<QueueTicket>> second;
  std::atomic<bool> done{false};
  // Asked between the waiter's polls, so only once its wait is timed: seeing its ticket listed
  // is not enough, as the waiter may not have started its clock yet.
  std::atomic<int> polls{0};
  std::thread waiter([&] {
    // The waiter thread writes this result, and the test reads it only after join(), so it needs
    // no lock. The counter and the flag are read while the thread runs and are therefore atomic.
    second.emplace(with_ticket("q", [&] {
      ++polls;
      return false;
    }));
    done = true;
  });
  auto wait_for_polls = [&](int n) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (polls < n && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return polls >= n;
  };
  EXPECT_TRUE(wait_for_polls(1)) << "the second claimer never waited";
  EXPECT_EQ(listed("q").size(), 2u);
  // Held until the waiter has looked at the queue again a few times and gone back to waiting.
  auto held_from = std::chrono::steady_clock::now();
  // Counting on from the current value asks for three further polls, whatever number had already
  // passed. If seen is 4, the head is held until the count reaches 7.
  const int seen = polls;
  EXPECT_TRUE(wait_for_polls(seen + 3)) << "the second claimer stopped looking";
  EXPECT_FALSE(done.load());
  auto held_for = std::chrono::steady_clock::now() - held_from;
  first.reset();
  waiter.join();
  ASSERT_TRUE(second->ok()) << second->error().fmt();
  // The position is the one held when the wait began, so it is still 2 although the ticket has
  // since reached the head.
  EXPECT_EQ((*second)->position(), 2u);
  // The waiter had already polled once before held_from was taken, so its wait covers the whole of
  // held_for.
  EXPECT_GE((*second)->waited(), held_for);
}

TEST_F(MergeQueue, CancelledWaiterLeavesWithItsTicketRemoved) {
  auto head = with_ticket("q", [] { return false; });
  ASSERT_TRUE(head.ok());
  // The callback says yes the first time it is asked, so the wait ends within a second. The
  // message check relies on that when it expects the time to start with "0.".
  auto r = with_ticket("q", [] { return true; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::PublicationCancelled);
  const std::string& m = r.error().message();
  EXPECT_EQ(m.rfind("the caller cancelled the publication while it waited 0.", 0), 0u) << m;
  EXPECT_NE(m.find("s at position 2 of the merge queue of q, so nothing was merged. Nothing was undone: the branch "
                   "stays where it is, any change request stays open, and publishing the session again continues it"),
            std::string::npos)
      << m;
  // The cancelled claimer has removed its own ticket by the time the error is returned, and the
  // head's entry is untouched.
  EXPECT_EQ(listed("q"), std::vector<std::string>{head->ticket()});
}

TEST_F(MergeQueue, HeadIsReturnedEvenWhenCancelWouldSayYes) {
  int asked = 0;
  auto t = with_ticket("q", [&] {
    ++asked;
    return true;
  });
  ASSERT_TRUE(t.ok()) << t.error().fmt();
  EXPECT_EQ(t->position(), 1u);
  EXPECT_EQ(listed("q"), std::vector<std::string>{t->ticket()});
  EXPECT_EQ(asked, 0) << "the head never waits, so it is never asked whether to stop waiting";
}

TEST_F(MergeQueue, TimeOutNamesTheLimitAndRemovesTheTicket) {
  auto head = with_ticket("q", [] { return false; });
  ASSERT_TRUE(head.ok());
  // Set only after the head has its turn, so it governs the second claim alone. Fractions of a
  // second are accepted, and the message repeats the limit as it was given.
  setenv("KORVEL_LOCK_TIMEOUT_SECONDS", "0.3", 1);
  auto r = with_ticket("q", [] { return false; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().fmt(),
            "invalid input: timed out after 0.3s waiting for the merge queue of q (raise KORVEL_LOCK_TIMEOUT_SECONDS if "
            "this wait is legitimate)");
  EXPECT_EQ(listed("q"), std::vector<std::string>{head->ticket()});
}

TEST_F(MergeQueue, VersionTwoStateRefusesClaims) {
  // An unknown version stops the claim with the same error as read_state gives, instead of being
  // taken for an empty queue.
  write_file(path_of("q"), R"({"version": 2, "tickets": []})");
  auto r = with_ticket("q", [] { return false; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "the merge queue state at " + path_of("q").string() + " declares version 2, which this build does not read");
}

TEST_F(MergeQueue, NonUtf8StateIsOverwrittenByTheNextChange) {
  // Since these bytes read as an empty queue, the claim succeeds at once and its write replaces
  // them with valid JSON.
  write_file(path_of("q"), "\xff\xff");
  { auto t = with_ticket("q", [] { return false; }); ASSERT_TRUE(t.ok()); }
  EXPECT_TRUE(listed("q").empty());
}

TEST_F(MergeQueue, ReleaseRemovesEveryCopyAndSweepsTheDead) {
  // A ticket listed twice, and one whose owner is gone (nobody holds its lock).
  auto t = with_ticket("q", [] { return false; });
  ASSERT_TRUE(t.ok());
  // Replaces the file while the ticket is held, leaving own, dead, own. Taking out only the first
  // match would leave two entries behind.
  write_file(path_of("q"), *write_state(State{1, {t->ticket(), "dead-1-0", t->ticket()}}, "p"));
  std::string own = t->ticket();
  { auto moved = std::move(*t); }
  // The move handed the claim to an inner object whose destruction released it, so the queue is
  // checked while the moved-from ticket still exists.
  EXPECT_TRUE(listed("q").empty());
}

// Polling may call this before a worker has created the file, so it relies on read_file coping
// with an absent one.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Starts the helper program in a child process and returns its id, which the caller must pass to
// waitpid. The hold and the optional polls file are handed over as plain arguments. execl returns
// only when it fails, and the child then leaves with 127. It uses _exit so that it does not run
// the test program's own exit handlers.
pid_t spawn_worker(const std::string& queue, const fs::path& log, const std::string& hold,
                   const std::optional<fs::path>& polls = std::nullopt) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string tool = std::string(KORVEL_TEST_TOOLS_DIR) + "/queue_worker";
    if (polls)
      execl(tool.c_str(), tool.c_str(), queue.c_str(), log.c_str(), hold.c_str(), polls->c_str(),
            static_cast<char*>(nullptr));
    else
      execl(tool.c_str(), tool.c_str(), queue.c_str(), log.c_str(), hold.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Looks every 10 ms and returns true as soon as at least n lines are there, or false once the
// limit has passed.
bool wait_for_lines(const fs::path& log, size_t n, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (lines_of(log).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(MergeQueue, KilledHeadIsSweptAndTheNextGoes) {
  fs::path log = home.path() / "log";
  // The first log line shows that this worker has its turn, so the next one is sure to queue
  // behind it.
  pid_t head = spawn_worker("q", log, "hang");
  ASSERT_TRUE(wait_for_lines(log, 1, std::chrono::seconds(20)));
  // Once the waiter has looked at the queue a few times and gone back to waiting, it is behind
  // the head.
  fs::path polls = home.path() / "polls";
  pid_t waiter = spawn_worker("q", log, "10", polls);
  EXPECT_TRUE(wait_for_lines(polls, 3, std::chrono::seconds(60))) << "the waiter never waited";
  EXPECT_EQ(lines_of(log).size(), 1u);  // still behind the head
  // SIGKILL cannot be caught, so no destructor runs and the dead head's ticket stays in the file.
  // The waiter has to sweep it before it can go.
  kill(head, SIGKILL);
  waitpid(head, nullptr, 0);
  int status = 0;
  waitpid(waiter, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto lines = lines_of(log);
  // The killed head wrote its enter line but no leave line; the waiter adds one of each, which
  // makes three.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "enter " + std::to_string(waiter));
  EXPECT_TRUE(listed("q").empty());
}

// A turn that does not come at once is said on standard error: what it waits for, how often it
// looks and for how long at most. The waiter's other output is as it was.
TEST_F(MergeQueue, AWaitForATurnSaysSoOnStandardError) {
  auto head = std::make_optional(*with_ticket("q", [] { return false; }));
  const fs::path log = home.path() / "log";
  const fs::path err = home.path() / "err";
  const fs::path out = home.path() / "out";
  pid_t waiter = fork();
  if (waiter == 0) {
    // Set after the fork, so it changes the child's environment only. The expected message quotes
    // this limit.
    setenv("KORVEL_LOCK_TIMEOUT_SECONDS", "120", 1);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(e, 2);
    ::dup2(o, 1);
    std::string tool = std::string(KORVEL_TEST_TOOLS_DIR) + "/queue_worker";
    execl(tool.c_str(), tool.c_str(), "q", log.c_str(), "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string said =
      "korvel: waiting for a turn in the merge queue of q (position 2): looking every 20ms, for at most 120s\n";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Compares the whole text, so the loop goes on while the file is absent, empty or partly
  // written.
  while (std::chrono::steady_clock::now() < end && read_file(err) != said)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read_file(err), said);
  EXPECT_FALSE(fs::exists(log)) << "the waiter went before the head left";
  head.reset();
  int status = 0;
  waitpid(waiter, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Read again after the waiter has finished: the notice was given once and not repeated on later
  // polls.
  EXPECT_EQ(read_file(err), said);
  EXPECT_EQ(read_file(out), "");
}

TEST_F(MergeQueue, ProcessesTakeTurnsOneAtATime) {
  fs::path log = home.path() / "log";
  const int n = 8;
  std::vector<pid_t> pids;
  // All workers are started before any is waited for, so they compete for the queue. They are
  // reaped in starting order, which need not be the order of their turns.
  for (int i = 0; i < n; ++i) pids.push_back(spawn_worker("q", log, "15"));
  for (pid_t p : pids) {
    int status = 0;
    waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto lines = lines_of(log);
  // Each worker writes two lines, so eight workers give sixteen.
  ASSERT_EQ(lines.size(), static_cast<size_t>(2 * n));
  for (size_t i = 0; i < lines.size(); i += 2) {
    ASSERT_EQ(lines[i].rfind("enter ", 0), 0u) << i;
    // Dropping the six characters of "enter " leaves the process id, which the next line must
    // repeat. If two turns overlapped, another worker's line would come in between.
    EXPECT_EQ(lines[i + 1], "leave " + lines[i].substr(6)) << "turns overlapped at line " << i;
  }
  EXPECT_TRUE(listed("q").empty());
}

}  // namespace
}  // namespace korvel::merge_queue
