// `session holders` and `session close` through the built program.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <unistd.h>

#include "app/session_holders.hpp"
#include "locks/locks.hpp"
#include "support/session_world.hpp"
#include "workspace/close.hpp"
#include "workspace/liveness.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::kOtherIdentity;
using test_support::SessionWorld;
using workspace::Record;
using workspace::SessionState;

class SessionHolders : public ::testing::Test {
 protected:
  // Three sessions of the repository (a live owner, a stale one, a closed one) and one of another.
  void SetUp() override {
    live = world.lay_out("s-00000000000a", "korvel/live");
    live.owner_pid = workspace::current_owner_pid();
    live.owner_started = workspace::current_owner_started();
    live.labels = {{"run", "r 1"}, {"node", "n2"}};
    world.store(live);
    stale = world.record("s-00000000000b", "korvel/stale");
    stale.labels = {{"run", "r2"}};
    world.store(stale);
    // Its owner gone and unused for two days: no longer in use.
    test_support::age_session(world.home.path(), stale.token, std::chrono::hours(48));
    closed = world.record("s-00000000000c", "korvel/closed");
    closed.state = SessionState::Closed;
    closed.owner_pid = 12;
    world.store(closed);
    Record other = world.record("s-000000000001", "korvel/other", std::nullopt, kOtherIdentity);
    other.labels = {{"run", "r2"}};
    world.store(other);
  }
  std::string line(const Record& r, const std::string& state, const std::string& liveness,
                   const std::string& labels) const {
    return r.token + "\t" + state + "\t" + liveness + "\tpid=" + std::to_string(r.owner_pid) + "\t" + r.branch +
           "\t" + r.worktree.string() + labels + "\n";
  }
  SessionWorld world;
  Record live, stale, closed;
};

TEST_F(SessionHolders, ProseListsEverySessionThatHoldsInTokenOrder) {
  auto r = world.korvel({"session", "holders", "tool"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // A session whose branch is found nowhere on this host still holds.
  EXPECT_EQ(r.out, line(live, "open", "live", "\tnode=n2\trun=r 1") + line(stale, "open", "stale", "\trun=r2") +
                       line(closed, "closed", "stale", ""));
  // The same through the identity key and the checkout's path.
  EXPECT_EQ(world.korvel({"session", "holders", test_support::kWorldIdentity}).out, r.out);
  EXPECT_EQ(world.korvel({"session", "holders", world.repo.work.string()}).out, r.out);
}

TEST_F(SessionHolders, Json) {
  auto r = world.korvel({"session", "holders", "tool", "--json", "--label", "run=r2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"token\":\"s-00000000000b\",\"identity\":\"example.com/acme/tool\",\"branch\":\"korvel/stale\","
                   "\"worktree\":\"" + stale.worktree.string() +
                       "\",\"owner_pid\":999999,\"state\":\"open\",\"liveness\":\"stale\",\"labels\":{\"run\":\"r2\"}}]\n");
  auto all = world.korvel({"session", "holders", "tool", "--json"});
  EXPECT_NE(all.out.find("\"token\":\"s-00000000000c\",\"identity\":\"example.com/acme/tool\",\"branch\":"
                         "\"korvel/closed\",\"worktree\":\"" + closed.worktree.string() +
                         "\",\"owner_pid\":12,\"state\":\"closed\",\"liveness\":\"stale\",\"labels\":{}}]\n"),
            std::string::npos)
      << all.out;
}

TEST_F(SessionHolders, LabelFilter) {
  const struct {
    std::vector<std::string> labels;
    std::string prose;
  } cases[] = {
      {{"--label", "run=r2"}, line(stale, "open", "stale", "\trun=r2")},
      {{"--label", "run=r 1", "--label", "node=n2"}, line(live, "open", "live", "\tnode=n2\trun=r 1")},
      {{"--label", "run=r 1", "--label", "node=n3"}, ""},
      {{"--label", "nobody=here"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"session", "holders", "tool"};
    args.insert(args.end(), c.labels.begin(), c.labels.end());
    auto prose = world.korvel(args);
    EXPECT_EQ(prose.exit_code, 0) << prose.err;
    EXPECT_EQ(prose.out, c.prose);
  }
  auto none = world.korvel({"session", "holders", "tool", "--json", "--label", "nobody=here"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "[]\n");
}

TEST_F(SessionHolders, Refusals) {
  // A bad filter fails before anything is read, even the registry.
  const struct {
    std::vector<std::string> labels;
    std::string err;
  } bad[] = {
      {{"--label", "run=a", "--label", "run=b"},
       "korvel: invalid input: the label key \"run\" is given twice; a session carries one value per key\n"},
      {{"--label", "nokey"}, "korvel: invalid input: \"nokey\" is not a label; a label is spelled KEY=VALUE\n"},
  };
  for (const auto& c : bad) {
    std::vector<std::string> args{"session", "holders", "nowhere"};
    args.insert(args.end(), c.labels.begin(), c.labels.end());
    auto r = world.korvel(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }

  auto unknown = world.korvel({"session", "holders", "nowhere"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err.rfind("korvel: invalid input: nowhere is not a registered repository; register it with "
                              "`korvel register PATH`. Known checkouts: other, tool",
                              0),
            0u)
      << unknown.err;

  // A rules file that cannot be read fails the listing.
  test_support::write_file(world.home / "rules.yml", "version: [\n");
  auto rules = world.korvel({"session", "holders", "tool"});
  EXPECT_EQ(rules.exit_code, 2);
  EXPECT_EQ(rules.out, "");
}

TEST_F(SessionHolders, ListingInProcessKeepsOnlyTheResolvedIdentity) {
  auto list = session_holders_list("tool");
  ASSERT_TRUE(list.ok()) << list.error().fmt();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].token, live.token);
  EXPECT_FALSE((*list)[0].stale);
  EXPECT_TRUE((*list)[1].stale);
  EXPECT_EQ((*list)[2].state, SessionState::Closed);
  // The owner's id now names a process started at another time: stale once unused.
  Record reused = world.record("s-00000000000e", "korvel/reused");
  reused.owner_pid = workspace::current_owner_pid();
  reused.owner_started = *workspace::current_owner_started() + 1;
  world.store(reused);
  test_support::age_session(world.home.path(), reused.token, std::chrono::hours(48));
  auto again = session_holders_list("tool");
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 4u);
  EXPECT_EQ((*again)[3].token, reused.token);
  EXPECT_TRUE((*again)[3].stale);
  auto other = session_holders_list("other");
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*other)[0].identity, kOtherIdentity);
}

// Judged through the census: a dead owner's session stops holding once its branch's work is in
// the base; one whose work is only in its own clone keeps holding.
TEST_F(SessionHolders, ADeadOwnersSessionStopsHoldingOnceItsWorkLanded) {
  const auto commit_in = [](const Record& r, const std::string& file) {
    test_support::write_file(r.worktree / file, "work\n");
    test_support::git(r.worktree, {"add", "-A"});
    test_support::git(r.worktree, {"commit", "-q", "-m", "work in " + file});
  };
  Record landed = world.lay_out("s-00000000000d", "korvel/landed");
  commit_in(landed, "landed.txt");
  test_support::git(landed.worktree, {"push", "-q", "origin", "korvel/landed"});
  Record unlanded = world.lay_out("s-00000000000f", "korvel/unlanded");
  commit_in(unlanded, "unlanded.txt");
  test_support::git(world.repo.work, {"fetch", "-q", "origin"});
  test_support::git(world.repo.work, {"merge", "-q", "--no-ff", "-m", "Merge korvel/landed", "origin/korvel/landed"});
  test_support::git(world.repo.work, {"push", "-q", "origin", "main"});
  // Their owners died long ago: only what they hold is left to judge.
  for (const Record& r : {landed, unlanded}) test_support::age_session(world.home.path(), r.token, std::chrono::hours(48));

  auto r = world.korvel({"session", "holders", "tool"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find(landed.token), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(unlanded.token), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(stale.token), std::string::npos) << r.out;
}

class SessionClose : public ::testing::Test {
 protected:
  SessionWorld world;
};

TEST_F(SessionClose, PrintsTheClosedToken) {
  // Its clone is gone, so nothing is left to settle.
  Record r = world.record("s-000000000001", "korvel/one");
  world.store(r);
  auto closed = world.korvel({"session", "close", r.token});
  EXPECT_EQ(closed.exit_code, 0) << closed.err;
  EXPECT_EQ(closed.out, "s-000000000001 closed\n");
  EXPECT_EQ(closed.err, "");
  EXPECT_EQ(world.read(r.token).state, SessionState::Closed);
  auto again = world.korvel({"session", "close", r.token});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "s-000000000001 closed\n");
}

TEST_F(SessionClose, KeepsADirtySessionsWorkAndGivesBackItsWorktree) {
  Record r = world.lay_out("s-000000000001", "korvel/one");
  test_support::write_file(r.worktree / "work.txt", "unfinished\n");
  auto closed = world.korvel({"session", "close", r.token});
  EXPECT_EQ(closed.exit_code, 0) << closed.err;
  EXPECT_EQ(closed.out, "s-000000000001 closed\n");
  EXPECT_EQ(test_support::git(world.repo.work, {"show", "korvel/one:work.txt"}), "unfinished\n");
  EXPECT_FALSE(fs::exists(r.worktree));
  EXPECT_TRUE(fs::is_directory(r.clone));
  EXPECT_EQ(world.read(r.token).state, SessionState::Closed);
}

TEST_F(SessionClose, AnUnreadableCloneWithoutARecordedLandingIsNotClosed) {
  Record r = world.lay_out("s-000000000001", "korvel/one");
  fs::remove_all(r.clone / ".git" / "objects");
  fs::create_directories(r.clone / ".git" / "objects" / "pack");
  auto refused = world.korvel({"session", "close", r.token});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ(refused.out, "");
  // The settlement's own error: with no merge on record the clone is not taken as landed.
  EXPECT_EQ(refused.err.rfind("korvel: invalid input: git status --porcelain --untracked-files=normal failed", 0), 0u) << refused.err;
  EXPECT_EQ(refused.err.find("warning"), std::string::npos) << refused.err;
  EXPECT_EQ(world.read(r.token).state, SessionState::Open);
  EXPECT_TRUE(fs::is_directory(r.worktree));
}

TEST_F(SessionClose, StrayWorkIsRefusedWithItsWayOut) {
  Record r = world.lay_out("s-000000000001", "korvel/one");
  test_support::git(r.clone, {"branch", "by-hand", "korvel/one"});
  test_support::write_file(r.worktree / "a.txt", "a\n");
  test_support::git(r.worktree, {"add", "-A"});
  test_support::git(r.worktree, {"commit", "-q", "-m", "on the session branch"});
  test_support::git(r.clone, {"branch", "-f", "by-hand", "korvel/one"});
  test_support::git(r.worktree, {"reset", "-q", "--hard", "origin/main"});
  auto refused = world.korvel({"session", "close", r.token});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "korvel: invalid input: session \"s-000000000001\" was not closed: its worktree " +
                             r.worktree.string() +
                             " holds work its branch \"korvel/one\" does not carry — 1 commit on by-hand — and removing "
                             "the worktree is what would have made it unreachable. All of it has been copied into " +
                             world.repo.work.string() +
                             ". See what is preserved and the verb that lands each branch with `korvel recoverable`, "
                             "then re-run `korvel session close s-000000000001`, which releases the worktree once the "
                             "work is reachable outside it\n");
  auto closed = world.korvel({"session", "close", r.token});
  EXPECT_EQ(closed.exit_code, 0) << closed.err;
  EXPECT_EQ(closed.out, "s-000000000001 closed\n");
}

// Runs two `session close` of one token at once; both must succeed and leave the record closed.
// Answers the number of events the session's stream then holds.
template <class World>
long close_twice_at_once(World& world, const Record& r) {
  test_support::CmdResult first, second;
  std::thread a([&] { first = world.korvel({"session", "close", r.token}); });
  std::thread b([&] { second = world.korvel({"session", "close", r.token}); });
  a.join();
  b.join();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(world.read(r.token).state, SessionState::Closed);
  const std::string stream = test_support::read_file(world.home / "streams" / (r.token + ".ndjson"));
  return std::count(stream.begin(), stream.end(), '\n');
}

TEST_F(SessionClose, TwoClosesAtOnceBothRecordAndTheRecordEndsClosed) {
  Record r = world.record("s-000000000001", "korvel/one");
  world.store(r);
  EXPECT_EQ(close_twice_at_once(world, r), 2);
}

TEST_F(SessionClose, TwoClosesAtOnceOfADirtySessionBothRecordAndKeepTheWork) {
  Record r = world.lay_out("s-000000000001", "korvel/one");
  test_support::write_file(r.worktree / "work.txt", "unfinished\n");
  EXPECT_EQ(close_twice_at_once(world, r), 3);  // the preserving commit, then two closes
  EXPECT_EQ(test_support::git(world.repo.work, {"show", "korvel/one:work.txt"}), "unfinished\n");
}

TEST_F(SessionClose, ASessionLockThatTimesOutLeavesTheRecordOpenWithItsEvent) {
  Record r = world.record("s-000000000001", "korvel/one");
  world.store(r);
  auto held = workspace::lock_session(r.token);
  ASSERT_TRUE(held.ok()) << held.error().fmt();
  auto timed_out = world.korvel({"session", "close", r.token}, "0.3");
  EXPECT_EQ(timed_out.exit_code, 2) << timed_out.err;
  EXPECT_EQ(timed_out.out, "");
  EXPECT_EQ(timed_out.err.rfind("korvel: invalid input: timed out after 0.3s waiting for ", 0), 0u) << timed_out.err;
  EXPECT_EQ(world.read(r.token).state, SessionState::Open);
  EXPECT_NE(test_support::read_file(world.home / "streams" / (r.token + ".ndjson")).find("session-closed"),
            std::string::npos);
}

TEST_F(SessionClose, Refusals) {
  const struct {
    std::string token;
    std::string err;
  } cases[] = {
      {"../x", "korvel: invalid input: \"../x\" is not a session token; `korvel session open` prints one\n"},
      {"s-000000000404",
       "korvel: invalid input: no session \"s-000000000404\" is open; `korvel session open` prints a token\n"},
  };
  for (const auto& c : cases) {
    auto r = world.korvel({"session", "close", c.token});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  Record r = world.record("s-000000000001", "korvel/one");
  world.store(r);
  auto held = locks::try_lock(workspace::run_lock_name(r.run_root), /*shared=*/false);
  ASSERT_TRUE(held.ok() && held->has_value());
  // Waited for within the lock time limit, then the holder is named.
  auto occupied = world.korvel({"session", "close", r.token}, "0.3");
  EXPECT_EQ(occupied.exit_code, 2);
  EXPECT_EQ(occupied.out, "");
  EXPECT_EQ(occupied.err.rfind("korvel: invalid input: session \"s-000000000001\" is occupied by another process (pid=" +
                                   std::to_string(::getpid()) + "), which is resetting or removing the place it worked "
                                   "in, " + r.run_root.string() + ": timed out after 0.3s waiting for ",
                               0),
            0u)
      << occupied.err;
  EXPECT_EQ(world.read(r.token).state, SessionState::Open);
}

}  // namespace
}  // namespace korvel::app
