// What a close carries, through the built program: edits `git status` does not show (files git
// is told not to look at, new files outside a sparse checkout) reach the session's branch in the
// execution checkout like any other edit, in a pool slot and in a run clone alike.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/session_host.hpp"
#include "records/json.hpp"
#include "support/fixtures.hpp"

namespace korvel::app {
namespace close_carries {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::SessionHost;
using test_support::str;
using test_support::write_file;

struct Placement {
  const char* name;
  const char* pool;  // KORVEL_POOL
};

const Placement kPlacements[] = {{"slot", "1"}, {"run_clone", "0"}};

struct Opened {
  std::string token, branch;
  fs::path worktree;
};

Opened open_in(SessionHost& host, const Placement& placement) {
  host.env["KORVEL_POOL"] = placement.pool;
  const records::Value v = host.open();
  return {str(v, "token"), str(v, "branch"), fs::path(str(v, "worktree"))};
}

// The file as the branch holds it in the checkout the close carried it into.
std::string carried(const SessionHost& host, const Opened& s, const std::string& path) {
  CmdResult r = test_support::git_result(host.work, {"show", s.branch + ":" + path});
  return r.exit_code == 0 ? r.out : "<not on " + s.branch + ": " + r.err + ">";
}

struct Mark {
  const char* name;
  const char* flag;  // git update-index
};

TEST(CloseCarries, AnEditGitIsToldNotToLookAtReachesTheBranch) {
  for (const Placement& placement : kPlacements) {
    for (const Mark& mark : {Mark{"assume-unchanged", "--assume-unchanged"}, Mark{"skip-worktree", "--skip-worktree"}}) {
      SCOPED_TRACE(std::string(placement.name) + ", " + mark.name);
      SessionHost host;
      const Opened s = open_in(host, placement);
      git(s.worktree, {"update-index", mark.flag, "README.md"});
      write_file(s.worktree / "README.md", "hello\nLOCAL-EDIT\n");
      ASSERT_EQ(test_support::git_line(s.worktree, {"status", "--porcelain"}), "");

      CmdResult closed = host.korvel({"session", "close", s.token});
      EXPECT_EQ(closed.exit_code, 0) << closed.err;
      EXPECT_NE(closed.err.find("korvel: committed the worktree's uncommitted work as "), std::string::npos)
          << closed.err;
      EXPECT_EQ(carried(host, s, "README.md"), "hello\nLOCAL-EDIT\n");
      EXPECT_EQ(str(host.record(s.token), "state"), "closed");
    }
  }
}

// A file that reads differently only through what git does to it on the way in (here its line
// ends) holds no edit: the close neither commits it nor stops over it.
TEST(CloseCarries, AMarkedFileThatDiffersOnlyThroughItsCleanFilterIsNoEdit) {
  for (const Placement& placement : kPlacements) {
    SCOPED_TRACE(placement.name);
    SessionHost host;
    const Opened s = open_in(host, placement);
    git(s.worktree, {"config", "core.autocrlf", "true"});
    git(s.worktree, {"update-index", "--assume-unchanged", "README.md"});
    write_file(s.worktree / "README.md", "hello\r\n");

    CmdResult closed = host.korvel({"session", "close", s.token});
    EXPECT_EQ(closed.exit_code, 0) << closed.err;
    EXPECT_EQ(closed.err.find("committed the worktree's uncommitted work"), std::string::npos) << closed.err;
    EXPECT_EQ(str(host.record(s.token), "state"), "closed");
  }
}

TEST(CloseCarries, ANewFileOutsideASparseCheckoutReachesTheBranch) {
  for (const Placement& placement : kPlacements) {
    SCOPED_TRACE(placement.name);
    SessionHost host;
    write_file(host.work / "docs" / "guide.txt", "guide\n");
    write_file(host.work / "src" / "main.txt", "main\n");
    git(host.work, {"add", "-A"});
    git(host.work, {"commit", "-q", "-m", "docs and src"});
    git(host.work, {"push", "-q", "origin", "main"});
    const Opened s = open_in(host, placement);
    git(s.worktree, {"sparse-checkout", "set", "src"});
    ASSERT_FALSE(fs::exists(s.worktree / "docs"));
    write_file(s.worktree / "docs" / "new.txt", "written outside the cone\n");

    CmdResult closed = host.korvel({"session", "close", s.token});
    EXPECT_EQ(closed.exit_code, 0) << closed.err;
    EXPECT_EQ(closed.err.find("hint:"), std::string::npos) << closed.err;
    EXPECT_EQ(carried(host, s, "docs/new.txt"), "written outside the cone\n");
    EXPECT_EQ(str(host.record(s.token), "state"), "closed");
  }
}

}  // namespace close_carries
}  // namespace korvel::app
