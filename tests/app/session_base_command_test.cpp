// The base a session's change request is looked up against, through the built program: the
// publication's own answer, in which a stacked base becomes the trunk only while the branch still
// stands on the change below that the trunk now carries.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/command_world.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

const std::string kToken = "s-0123456789ab";

class SessionBase : public test_support::CommandWorld {
 protected:
  void SetUp() override {
    build_world({.hosted_origin = true});
    if (HasFatalFailure()) return;
    // "below" is the branch the session was stacked on; main has since taken its change.
    git(work, {"push", "-q", bare.string(), "main:below"});
    record = session_clone(kToken, "feature", "below");
    clone = record.clone;
    worktree = record.worktree;

    write_file(work / "below.txt", "the change below\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "feat: below"});
    below = rev(work, "HEAD");
    git(work, {"push", "-q", bare.string(), "main:main"});
    git(clone, {"fetch", "-q", bare.string(), "+refs/heads/*:refs/remotes/origin/*"});

    record.stack_tip = below;
  }

  fs::path clone, worktree;
  std::string below;
  workspace::Record record;
};

TEST_F(SessionBase, AStackedBaseBecomesTheTrunkOnlyWhileTheBranchStandsOnTheChangeBelow) {
  // The branch was cut from main before the change below: the trunk carries it, the branch does not.
  ASSERT_TRUE(workspace::store_session_record(record).ok());
  CmdResult r = korvel({"change", "ready", kToken});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("has no open change request from feature into below on the host"), std::string::npos)
      << r.err;

  // Once the branch stands on it, the change below has landed and the trunk is the base.
  git(worktree, {"reset", "-q", "--hard", below});
  r = korvel({"change", "ready", kToken});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("has no open change request from feature into main on the host"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace korvel::app
