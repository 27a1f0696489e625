#include <gtest/gtest.h>

#include <filesystem>

#include "locks/locks.hpp"
#include "support/fixtures.hpp"
#include "support/session_world.hpp"
#include "vcs/branch_holders.hpp"
#include "vcs/recoverable.hpp"

namespace korvel::vcs {
namespace {

namespace fs = std::filesystem;
using test_support::SessionWorld;
using test_support::write_file;

std::string record_json(const std::string& branch, const std::string& run_root, const std::string& worktree) {
  return "{\"identity\":\"example.com/acme/tool\",\"branch\":\"" + branch + "\",\"run_root\":\"" + run_root +
         "\",\"worktree\":\"" + worktree + "\"}";
}

TEST(PublicationRecords, ListingKeepsOnlyRecordFilesInPathOrder) {
  SessionWorld world;
  auto dir = publication_dir("example.com/acme/tool", "feature");
  ASSERT_TRUE(dir.ok());
  auto none = list_publication_records(*dir);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  fs::create_directories(*dir);
  for (const char* name : {"b.json", "a.json", ".a.json.123", "notes.txt", ".json"}) write_file(*dir / name, "{}");
  auto listed = list_publication_records(*dir);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].filename(), "a.json");
  EXPECT_EQ((*listed)[1].filename(), "b.json");
}

TEST(PublicationRecords, ParseRefusesMissingAndRepeatedMembers) {
  EXPECT_TRUE(parse_publication_record(record_json("b", "/r", "/r/w")).ok());
  auto repeated = parse_publication_record(
      "{\"identity\":\"i\",\"branch\":\"b\",\"branch\":\"c\",\"run_root\":\"/r\",\"worktree\":\"/r/w\"}");
  EXPECT_FALSE(repeated.ok());
  EXPECT_FALSE(parse_publication_record("{\"identity\":\"i\",\"branch\":\"b\",\"run_root\":\"/r\"}").ok());
  EXPECT_FALSE(parse_publication_record(record_json("b", "/r", "/r/w") + " x").ok());
}

TEST(BranchHolder, PublicationRecordsAreJudgedAndOnlyHeldLeasesHold) {
  struct Case {
    std::string run_root, worktree, branch;
    bool lease;
    std::string expect;  // "" no hold, "held", or a refusal fragment
  };
  const std::string root = "/tmp/korvel-pub-root";
  std::vector<Case> cases = {
      {root, root + "/worktree", "feature", false, ""},
      {root, root + "/worktree", "feature", true, "held"},
      {"relative/root", root + "/w", "feature", false, "its run root is not an absolute path"},
      {root, "relative", "feature", false, "its workspace is not an absolute path"},
      {root, root + "-sibling/w", "feature", false, "its workspace is not inside its run root"},
      {root, root + "/w", "other-branch", true, ""},
  };
  for (const auto& c : cases) {
    SessionWorld world;
    auto dir = publication_dir("example.com/acme/tool", "feature");
    ASSERT_TRUE(dir.ok());
    fs::create_directories(*dir);
    write_file(*dir / "one.json", record_json(c.branch, c.run_root, c.worktree));
    std::optional<locks::LockGuard> lease;
    if (c.lease) {
      auto taken = locks::try_lock("publication:" + c.run_root, false);
      ASSERT_TRUE(taken.ok() && *taken);
      lease = std::move(**taken);
    }
    auto hold = find_branch_holder("example.com/acme/tool", "feature", {});
    if (c.expect.empty()) {
      ASSERT_TRUE(hold.ok()) << hold.error().fmt();
      EXPECT_FALSE(hold->has_value()) << c.worktree;
    } else if (c.expect == "held") {
      ASSERT_TRUE(hold.ok() && hold->has_value());
      EXPECT_EQ((*hold)->kind, HoldKind::PublicationRunning);
      EXPECT_FALSE((*hold)->session);
      EXPECT_EQ((*hold)->worktree, fs::path(c.worktree));
    } else {
      ASSERT_FALSE(hold.ok());
      EXPECT_NE(hold.error().message().find(c.expect), std::string::npos) << hold.error().message();
      EXPECT_NE(hold.error().message().find("one.json"), std::string::npos);
    }
  }
}

TEST(BranchHolder, OpenSessionWithDeadOwnerAndFreeRunRootHoldsNothing) {
  SessionWorld world;
  auto open = world.record("s-000000000001", "feature");
  auto closed = world.record("s-000000000002", "feature");
  closed.state = workspace::SessionState::Closed;
  closed.owner_pid = workspace::current_owner_pid();
  closed.owner_started = workspace::current_owner_started();
  auto hold = find_branch_holder("example.com/acme/tool", "feature", {open, closed});
  ASSERT_TRUE(hold.ok());
  EXPECT_FALSE(hold->has_value());
  // The same record owned by this live process holds the branch.
  open.owner_pid = workspace::current_owner_pid();
  open.owner_started = workspace::current_owner_started();
  hold = find_branch_holder("example.com/acme/tool", "feature", {open});
  ASSERT_TRUE(hold.ok() && hold->has_value());
  EXPECT_EQ((*hold)->kind, HoldKind::OwnerRunning);
  EXPECT_EQ((*hold)->session, std::optional<std::string>("s-000000000001"));
}

TEST(Numstat, CountsAreSummedAndMalformedLinesRefused) {
  auto sums = sum_numstat("-\t-\tbinary.png\n3\t10\ta.txt\r\n\n+2\t0\tb.txt\n", "m", "b");
  ASSERT_TRUE(sums.ok());
  EXPECT_EQ(sums->added, 5u);
  EXPECT_EQ(sums->removed, 10u);
  for (const char* bad : {"x\t1\tp", "1\t1", "\t1\tp", "+\t1\tp", "-\t1\tp", "99999999999999999999\t1\tp"}) {
    auto refused = sum_numstat(bad, "m", "b");
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_NE(refused.error().message().find("which is not a count of lines and a path"), std::string::npos);
  }
}

TEST(Examination, WorkersAreTheSmallerOfKeysAndProcessors) {
  struct Case {
    std::size_t keys;
    unsigned processors, expected;
  } cases[] = {{0, 8, 0}, {1, 8, 1}, {2, 1, 1}, {16, 4, 4}, {3, 0, 1}};
  for (const auto& c : cases) EXPECT_EQ(examination_workers(c.keys, c.processors), c.expected);
}

TEST(Examination, EmptyKeyListGivesNothing) {
  ExaminationContext context;
  EXPECT_TRUE(examine_identities({}, context, 4).empty());
}

}  // namespace
}  // namespace korvel::vcs
