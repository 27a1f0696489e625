/*
 * Tests how session_holder turns a stored session record into a description of its holder with a
 * `stale` flag. The record's fields are copied across, while staleness comes from comparing the
 * recorded start time with the one a lookup reports for the owner's process id. Two tests pass in
 * a lookup, so their outcome does not depend on real processes. The last one leaves it out and
 * goes through the platform's own process query.
 */
#include "workspace/session_holder.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/system.hpp"

namespace korvel::workspace {
namespace {

HolderSource record(SessionState state, std::optional<std::uint64_t> started) {
  return HolderSource{{"s-0123456789ab", "github.com/acme/tool", "korvel/s-0123456789ab", "/work/tree",
                       LabelMap{{"env", "ci"}}, 4242, state},
                      started};
}

TEST(SessionHolder, CopiesTheRecordsFields) {
  const auto h = session_holder(record(SessionState::Open, 100), [](std::uint32_t) { return 100u; });
  EXPECT_EQ(h.token, "s-0123456789ab");
  EXPECT_EQ(h.identity, "github.com/acme/tool");
  EXPECT_EQ(h.branch, "korvel/s-0123456789ab");
  EXPECT_EQ(h.worktree, "/work/tree");
  EXPECT_EQ(h.labels, (LabelMap{{"env", "ci"}}));
  EXPECT_EQ(h.owner_pid, 4242u);
  EXPECT_EQ(h.state, SessionState::Open);
}

TEST(SessionHolder, StaleUnlessTheRecordedOwnerStillRuns) {
  const std::map<std::uint32_t, std::uint64_t> running = {{4242, 100}};
  // Acts as a process table with one entry, pid 4242 started at 100; nullopt means that no such
  // process runs.
  const StartTimeLookup live = [&](std::uint32_t pid) -> std::optional<std::uint64_t> {
    const auto it = running.find(pid);
    if (it == running.end()) return std::nullopt;
    return it->second;
  };
  const StartTimeLookup gone = [](std::uint32_t) -> std::optional<std::uint64_t> { return std::nullopt; };
  int asked = 0;
  // Counts the queries, so the end of the test can show that some answers need none.
  const StartTimeLookup counting = [&](std::uint32_t pid) {
    ++asked;
    return live(pid);
  };
  // Start time 99 against a running 100 is a reused id: the pid matches, yet it names another
  // process, so the pid alone does not prove ownership.
  const struct {
    const char* what;
    SessionState state;
    std::optional<std::uint64_t> started;
    const StartTimeLookup* lookup;
    bool stale;
  } cases[] = {
      {"owner running with the recorded start time", SessionState::Open, 100, &live, false},
      {"owner id reused by a later process", SessionState::Open, 99, &live, true},
      {"owner gone", SessionState::Open, 100, &gone, true},
      {"no recorded start time", SessionState::Open, std::nullopt, &live, true},
      {"closed, owner still running", SessionState::Closed, 100, &live, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_holder(record(c.state, c.started), *c.lookup).stale, c.stale) << c.what;
  }
  // Closed sessions and sessions without a start time never ask about the process.
  session_holder(record(SessionState::Closed, 100), counting);
  session_holder(record(SessionState::Open, std::nullopt), counting);
  EXPECT_EQ(asked, 0);
}

TEST(SessionHolder, AsksTheSystemAboutTheOwner) {
  // This process is certain to be running, so its real start time has to match.
  const std::uint32_t me = platform::current_pid();
  const auto started = platform::process_start_time(me);
  ASSERT_TRUE(started.has_value());
  auto mine = record(SessionState::Open, started);
  mine.entry.owner_pid = me;
  EXPECT_FALSE(session_holder(mine).stale);
  mine.owner_started = *started + 1;  // the id now names a later process
  EXPECT_TRUE(session_holder(mine).stale);
  mine.entry.owner_pid = 0;
  EXPECT_TRUE(session_holder(mine).stale);
}

}  // namespace
}  // namespace korvel::workspace
