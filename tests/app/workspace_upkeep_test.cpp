// Supersession and maintenance through the built program: a landing that is not the retry's is
// refused, maintenance output is never a session's, and a session record the sweep forgets names
// no run root that is still there.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/session_host.hpp"
#include "records/json.hpp"
#include "support/fixtures.hpp"

namespace korvel::app {
namespace supersession_and_upkeep {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::SessionHost;
using test_support::str;
using test_support::write_file;

void commit_all(const fs::path& dir, const std::string& message) {
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", message});
}

// A host whose sessions are placed in a pool of one slot.
struct PooledHost {
  explicit PooledHost(const std::string& more = "") {
    write_file(host.home.path() / "workspaces.yml", "version: 1\ndefault:\n  pool: 1\n" + more);
  }
  SessionHost host;
};

// ---- supersession

TEST(SupersessionAndUpkeep, ASupersessionWhoseLandingIsNotTheRetrysIsRefusedNamingWhatTheRetryNeverTouched) {
  SessionHost host;
  const fs::path work = host.work;
  const std::string old_main = host.git_out(work, {"rev-parse", "HEAD"});
  git(work, {"checkout", "-q", "-b", "topic"});
  write_file(work / "shared.txt", "the topic's take\n");
  write_file(work / "x.txt", "only the topic has this\n");
  commit_all(work, "feat: topic");
  git(work, {"checkout", "-q", "-b", "retry", "main"});
  write_file(work / "shared.txt", "the retry's take\n");
  commit_all(work, "feat: retry");
  git(work, {"checkout", "-q", "main"});
  write_file(work / "other.txt", "something else landed\n");
  commit_all(work, "feat: other");
  const std::string unrelated = host.git_out(work, {"rev-parse", "HEAD"});
  git(work, {"merge", "-q", "--squash", "retry"});
  git(work, {"commit", "-q", "-m", "feat: retry (squashed)"});
  const std::string landed = host.git_out(work, {"rev-parse", "HEAD"});
  git(work, {"push", "-q", "origin", "main"});
  git(work, {"fetch", "-q", "origin"});

  struct Case {
    std::string landing, why;
  };
  const std::vector<Case> refused = {
      {old_main, old_main + " is no later than " + old_main + ", where \"topic\" forked from origin/main"},
      {unrelated, unrelated + " does not carry \"retry\""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.landing);
    CmdResult r = host.korvel({"supersede", "topic", "--repo", work.string(), "--by", "retry", "--landing", c.landing});
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"topic\" changes x.txt, which \"retry\" never touched"), std::string::npos) << r.err;
  }
  const fs::path streams = host.home.path() / "streams";
  EXPECT_TRUE(!fs::exists(streams) || fs::is_empty(streams)) << "a refused supersession recorded something";
  CmdResult held = host.korvel({"supersede", "topic", "--repo", work.string(), "--by", "retry", "--landing", landed});
  EXPECT_EQ(held.exit_code, 0) << held.err;
}

// A retry that really landed replaced the branch's work only where it changed the same paths:
// a branch that also changed a path the retry never touched keeps it, and says which.
TEST(SupersessionAndUpkeep, ARetryThatNeverTouchedSomeOfTheBranchsPathsLeavesTheBranchKept) {
  struct Case {
    std::string name;
    std::vector<std::string> topic_files;
    int reclaim_exit;
    std::string untouched;  // what the keep names, when kept
  };
  const std::vector<Case> cases = {
      {"a path the retry never touched", {"shared.txt", "x.txt"}, 4, "x.txt"},
      {"only what the retry redid", {"shared.txt"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHost host;
    const fs::path work = host.work;
    git(work, {"checkout", "-q", "-b", "topic"});
    for (const std::string& f : c.topic_files) write_file(work / f, "the topic's take on " + f + "\n");
    commit_all(work, "feat: topic");
    git(work, {"push", "-q", "origin", "topic"});
    git(work, {"checkout", "-q", "-b", "retry", "main"});
    write_file(work / "shared.txt", "the retry's take\n");
    commit_all(work, "feat: retry");
    git(work, {"checkout", "-q", "main"});
    git(work, {"merge", "-q", "--squash", "retry"});
    git(work, {"commit", "-q", "-m", "feat: retry (squashed)"});
    const std::string landed = host.git_out(work, {"rev-parse", "HEAD"});
    git(work, {"push", "-q", "origin", "main"});
    git(work, {"fetch", "-q", "origin"});
    const std::string topic_tip = host.git_out(work, {"rev-parse", "topic"});

    CmdResult recorded =
        host.korvel({"supersede", "topic", "--repo", work.string(), "--by", "retry", "--landing", landed});
    ASSERT_EQ(recorded.exit_code, 0) << recorded.err;

    CmdResult retired = host.korvel({"retire", "topic", "--repo", work.string()});
    EXPECT_EQ(retired.exit_code, 4) << retired.out << retired.err;
    CmdResult reclaimed = host.korvel({"reclaim", "topic", "--repo", work.string()});
    EXPECT_EQ(reclaimed.exit_code, c.reclaim_exit) << reclaimed.out << reclaimed.err;
    if (c.untouched.empty()) {
      EXPECT_EQ(host.git_out(work, {"branch", "--list", "topic"}), "");
      continue;
    }
    for (const CmdResult* r : {&retired, &reclaimed}) {
      EXPECT_NE(r->out.find("keep / unmerged-unique-commits"), std::string::npos) << r->out;
      EXPECT_EQ(r->out.find("only in what the retry that superseded it replaced"), std::string::npos) << r->out;
      EXPECT_NE(r->out.find("recorded as superseded by \"retry\", which landed at " + landed + ", but \"topic\" changes " +
                            c.untouched + ", which \"retry\" never touched: that work would be lost with it"),
                std::string::npos)
          << r->out;
    }
    EXPECT_EQ(test_support::rev_of(work, "refs/heads/topic"), topic_tip);
    EXPECT_EQ(test_support::rev_of(host.repo.origin, "refs/heads/topic"), topic_tip);
  }
}

// ---- maintenance output

TEST(SupersessionAndUpkeep, MaintenanceLeavesTheSlotAsItFoundItAndNoSessionIsCreditedWithItsOutput) {
  PooledHost pooled("  maintain:\n    command: [sh, -c, 'echo rewritten > README.md; echo log > maintain.log']\n"
                    "    timeout: 20s\n");
  SessionHost& host = pooled.host;
  git(host.work, {"checkout", "-q", "main"});
  write_file(host.work / "README.md", "readme\n");
  commit_all(host.work, "docs: readme");
  git(host.work, {"push", "-q", "origin", "main"});
  const records::Value first = host.open();
  const fs::path wt = str(first, "worktree");
  ASSERT_EQ(host.korvel({"session", "close", str(first, "token")}).exit_code, 0);
  const std::string carried = test_support::rev_of(host.work, "refs/heads/" + str(first, "branch"));

  CmdResult maintained = host.korvel({"pool", "maintain", host.work.string()});
  EXPECT_EQ(maintained.exit_code, 0) << maintained.out << maintained.err;
  EXPECT_NE(maintained.out.find("  slot 1 — ran: succeeded in "), std::string::npos) << maintained.out;
  EXPECT_EQ(host.git_out(wt, {"status", "--porcelain"}), "");

  CmdResult opened = host.korvel({"session", "open", host.work.string()});
  EXPECT_EQ(opened.exit_code, 0) << opened.err;
  auto parsed = records::parse_json(opened.out);
  ASSERT_TRUE(parsed.ok()) << opened.out;
  EXPECT_EQ(str(*parsed, "worktree"), wt.string());
  // Nothing of the maintenance was kept as the last session's work.
  EXPECT_EQ(test_support::rev_of(host.work, "refs/heads/" + str(first, "branch")), carried);
}

// ---- session records the sweep forgets

TEST(SupersessionAndUpkeep, TheSweepKeepsASessionsRecordWhileItsRunRootIsThere) {
  SessionHost host;
  const records::Value opened = host.open();
  const std::string token = str(opened, "token");
  const fs::path root = fs::path(str(opened, "worktree")).parent_path();
  // Its branch holds nothing beyond main, so the retire-finished pass keeps it as the base's.
  ASSERT_EQ(host.korvel({"session", "close", token}).exit_code, 0);
  ASSERT_TRUE(fs::exists(root / "clone"));
  test_support::age_tree(host.home.path(), 1000000000);

  CmdResult swept = host.korvel({"sweep", "--min-age-hours", "0"});
  EXPECT_EQ(swept.exit_code, 0) << swept.out << swept.err;
  if (fs::exists(root)) {
    EXPECT_TRUE(fs::exists(host.record_path(token))) << "the run root " << root << " is left, found by nothing\n"
                                                     << swept.out;
  }
}

}  // namespace supersession_and_upkeep
}  // namespace korvel::app
