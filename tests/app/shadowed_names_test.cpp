// Sessions and publications through the built program where another reference shares a name
// with the base or the branch: a tag called like the branch, a tag or a local branch called
// origin/<base>. Each must leave the base's and the branch's own commits in charge.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/session_host.hpp"
#include "records/json.hpp"
#include "support/command_world.hpp"
#include "support/fixtures.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::CmdResult;
using test_support::git;
using test_support::write_file;

TEST(ShadowedNames, AFreshSessionIsCutFromOriginsBaseWhateverElseSharesItsName) {
  struct Row {
    std::string name;
    std::string tag;
  } rows[] = {
      {"a tag on origin called origin/main", "origin/main"},
      {"a tag on origin called main", "main"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::SessionHost host;
    const std::string old_tip = host.repo.head();
    host.repo.commit("late.txt", "late\n", "feat: late");
    git(host.work, {"tag", row.tag, old_tip});
    git(host.work, {"push", "-q", "origin", "refs/heads/main", "refs/tags/" + row.tag});
    const std::string tip = host.repo.head();
    auto answer = host.open();
    const std::string worktree = test_support::str(answer, "worktree");
    ASSERT_FALSE(worktree.empty());
    EXPECT_EQ(host.git_out(worktree, {"rev-parse", "HEAD"}), tip);
  }
}

const std::string kToken = "s-0123456789ab";

// A session's clone under local-direct publication, one world per row.
struct PublishWorld : test_support::HostedWorld {
  PublishWorld() {
    build_world({.private_repository = true, .hosted_origin = true});
    workspace::Record record = session_clone(kToken, "feature", "main");
    clone = record.clone;
    worktree = record.worktree;
    EXPECT_TRUE(workspace::store_session_record(record).ok());
    write_file(home.path() / "rules.yml",
               "version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
  }
  std::string commit(const std::string& file, const std::string& message) const {
    write_file(worktree / file, file + "\n");
    git(worktree, {"add", "-A"});
    git(worktree, {"commit", "-q", "-m", message});
    return rev(worktree, "HEAD");
  }
  CmdResult publish() const { return test_support::run({KORVEL_BINARY, "publish", kToken}, {}, env); }

  fs::path clone, worktree;
};

TEST(ShadowedNames, APublishedBranchLandsOnOriginsBaseWithItsOwnContent) {
  struct Row {
    std::string name;
    std::string shadow;  // the reference laid in the session's clone at a commit nobody publishes
  } rows[] = {
      {"a local branch called origin/main", "refs/heads/origin/main"},
      {"a tag called origin/main", "refs/tags/origin/main"},
      {"a tag called like the branch", "refs/tags/feature"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PublishWorld world;
    git(world.worktree, {"checkout", "-q", "--detach"});
    const std::string foreign = world.commit("foreign.txt", "feat: foreign");
    git(world.worktree, {"checkout", "-q", "feature"});
    git(world.clone, {"update-ref", row.shadow, foreign});
    const std::string before = world.rev(world.bare, "main");
    world.commit("b.txt", "feat: b");
    CmdResult r = world.publish();
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    const std::string landed = world.rev(world.bare, "main");
    EXPECT_EQ(r.out, "merged at origin/main (" + landed + ")\n");
    EXPECT_EQ(git(world.bare, {"rev-parse", "refs/heads/main^"}), before + "\n");
    EXPECT_EQ(git(world.bare, {"log", "-1", "--format=%s", "refs/heads/main"}), "feat: b\n");
    EXPECT_EQ(git(world.bare, {"ls-tree", "--name-only", "refs/heads/main", "--", "b.txt", "foreign.txt"}), "b.txt\n");
  }
}

}  // namespace
}  // namespace korvel::app
