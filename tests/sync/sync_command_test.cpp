#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/session_world.hpp"

namespace korvel {
namespace {

using test_support::CmdResult;
using test_support::git;
using test_support::SessionWorld;

CmdResult korvel_in(const SessionWorld& world, const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> argv{KORVEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = test_support::hermetic_git_env();
  env["KORVEL_HOME"] = world.home.path().string();
  return test_support::run(argv, cwd, env);
}

// Pushes one commit to the origin from a second clone, so the checkout is one behind.
std::string advance_origin(const SessionWorld& world) {
  auto other = world.repo.dir.path() / "pusher";
  git(world.repo.dir.path(), {"clone", "-q", world.repo.origin.string(), other.string()});
  test_support::write_file(other / "new.txt", "new\n");
  git(other, {"add", "-A"});
  git(other, {"commit", "-q", "-m", "feat: new"});
  git(other, {"push", "-q", "origin", "main"});
  return git(other, {"rev-parse", "HEAD"}).substr(0, 40);
}

TEST(SyncCommand, FastForwardsThenAnswersLevel) {
  SessionWorld world;
  auto sub = world.repo.work / "sub";
  std::filesystem::create_directories(sub);
  std::string head = advance_origin(world);
  auto moved = korvel_in(world, sub, {"sync"});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_EQ(moved.out, "example.com/acme/tool: main fast-forwarded to origin/main at " + head + ", in " +
                           world.repo.work.string() + "\n");
  auto level = korvel_in(world, world.repo.work, {"sync", "main"});
  ASSERT_EQ(level.exit_code, 0) << level.err;
  EXPECT_NE(level.out.find("main was already level with origin/main at " + head), std::string::npos) << level.out;
}

// A branch one commit ahead of its origin has nothing to take from it, and is not level with it.
TEST(SyncCommand, ABranchAheadOfItsOriginIsSaidToBe) {
  SessionWorld world;
  const std::string origin = world.repo.head();
  const std::string local = world.repo.commit("ahead.txt", "ahead\n");
  auto r = korvel_in(world, world.repo.work, {"sync"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "example.com/acme/tool: main is ahead of origin/main: main at " + local + ", origin/main at " +
                       origin + ", in " + world.repo.work.string() + "\n");
  EXPECT_EQ(world.repo.head(), local);
}

TEST(SyncCommand, RefusalsChangeNothing) {
  SessionWorld world;
  std::string before = world.repo.head();
  advance_origin(world);
  struct Case {
    std::vector<std::string> args;
    bool inside;
    std::string fragment;
  } cases[] = {
      {{"sync", "a..b"}, true, "\"a..b\" is a name git would not accept: it is not a valid branch name"},
      {{"sync", "other"}, true, "does not have \"other\" checked out; sync only ever fast-forwards"},
      {{"sync"}, false, "is not inside a registered checkout"},
  };
  for (const auto& c : cases) {
    auto r = korvel_in(world, c.inside ? world.repo.work : world.home.path(), c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
    EXPECT_EQ(world.repo.head(), before);
  }
  // A local commit the origin lacks: the fast-forward is refused by git and nothing is merged.
  std::string local = world.repo.commit("local.txt", "x\n");
  auto diverged = korvel_in(world, world.repo.work, {"sync"});
  EXPECT_EQ(diverged.exit_code, 2);
  EXPECT_NE(diverged.err.find("git merge --ff-only refs/remotes/origin/main failed"), std::string::npos) << diverged.err;
  EXPECT_EQ(world.repo.head(), local);
}

// Names that shadow origin's branch, and a checkout on no branch: sync moves only the branch it
// is on, and only to origin's remote-tracking branch.
TEST(SyncCommand, FollowsOnlyOriginsRemoteTrackingBranch) {
  struct Row {
    std::string name;
    std::vector<std::string> shadow;  // a git command run in the checkout after the origin moved
    std::vector<std::string> args;
    int exit_code;
  } rows[] = {
      {"a tag named origin/main", {"tag", "origin/main", "side"}, {"sync"}, 0},
      {"a local branch named origin/main", {"branch", "origin/main", "side"}, {"sync", "main"}, 0},
      {"a detached checkout asked to sync HEAD", {"checkout", "-q", "--detach", "main"}, {"sync", "HEAD"}, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SessionWorld world;
    const std::string before = world.repo.head();
    // A side line ahead of main that a short name could fast-forward to.
    git(world.repo.work, {"checkout", "-q", "-b", "side"});
    world.repo.commit("side.txt", "side\n", "feat: side");
    git(world.repo.work, {"checkout", "-q", "main"});
    std::string origin = advance_origin(world);
    git(world.repo.work, row.shadow);
    auto r = korvel_in(world, world.repo.work, row.args);
    EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
    const std::string main = git(world.repo.work, {"rev-parse", "refs/heads/main"}).substr(0, 40);
    if (row.exit_code == 0) {
      EXPECT_EQ(main, origin);
    } else {
      EXPECT_NE(r.err.find("has no branch checked out (its HEAD is detached); sync only ever fast-forwards"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(main, before);
      EXPECT_EQ(world.repo.head(), before);
    }
  }
}

}  // namespace
}  // namespace korvel
