// The ledger the roads end on: it must see every kind of lost work, and must not call work lost
// whose changes the base carries.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "system/work_ledger.hpp"

namespace korvel::system_test {
namespace {

using test_support::git;
using test_support::write_file;

class Ledger : public ::testing::Test {
 protected:
  Ledger() {
    // A second clone with a linked worktree, as sessions are laid out.
    git(repo.dir.path(), {"clone", "-q", repo.origin.string(), "clone"});
    git(clone, {"worktree", "add", "-q", "-b", "topic", worktree.string(), "origin/main"});
  }
  // Runs `lose` between two looks; what the ledger calls lost.
  std::vector<std::string> after(const std::function<void()>& lose) {
    WorkLedger ledger(repo.dir.path(), {{repo.origin}});
    const Snapshot before = ledger.take();
    lose();
    return ledger.losses(before);
  }
  std::string commit_in(const fs::path& dir, const std::string& file, const std::string& text) {
    write_file(dir / file, text);
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", file});
    return first_line(git(dir, {"rev-parse", "HEAD"}));
  }

  test_support::RepoFixture repo;
  fs::path clone = repo.dir.path() / "clone";
  fs::path worktree = repo.dir.path() / "topic";
};

TEST_F(Ledger, SeesEveryKindOfLostWork) {
  struct Case {
    const char* name;
    std::function<void()> prepare, lose;
    std::string lost;  // a piece of one of the losses reported
  };
  // In this order: each case leaves the world as the next one expects it.
  const std::vector<Case> cases = {
      {"a dropped stash",
       [&] {
         write_file(repo.work / "s.txt", "stashed\n");
         git(repo.work, {"stash", "push", "-q", "-u"});
       },
       [&] { git(repo.work, {"stash", "drop", "-q"}); },
       " refs/stash"},
      {"an uncommitted edit thrown away", [&] { write_file(worktree / "e.txt", "edit\n"); },
       [&] { fs::remove(worktree / "e.txt"); }, "uncommitted edit " + (worktree / "e.txt").string()},
      {"a deleted branch with its own commit", [&] { commit_in(worktree, "a.txt", "a\n"); },
       [&] {
         git(clone, {"worktree", "remove", "--force", worktree.string()});
         git(clone, {"branch", "-q", "-D", "topic"});
       },
       " refs/heads/topic"},
      {"a base pushed back",
       [&] {
         repo.commit("b.txt", "b\n");
         git(repo.work, {"push", "-q", "origin", "main"});
       },
       [&] {
         git(repo.origin, {"update-ref", "refs/heads/main", "main~1"});
         git(repo.work, {"reset", "-q", "--hard", "HEAD~1"});
         git(repo.work, {"update-ref", "refs/remotes/origin/main", "main"});
       },
       " refs/heads/main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto lost = after(c.lose);
    bool named = false;
    for (const auto& l : lost) named = named || l.find(c.lost) != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(lost);
  }
}

TEST_F(Ledger, WorkWhoseChangesLandedOrMovedIsNotLost) {
  commit_in(worktree, "a.txt", "a\n");
  commit_in(worktree, "b.txt", "b\n");
  write_file(worktree / "c.txt", "edit\n");
  auto lost = after([&] {
    // Squashed onto the base elsewhere, edit included, then the branch and worktree removed.
    git(repo.work, {"pull", "-q", "origin", "main"});
    write_file(repo.work / "a.txt", "a\n");
    write_file(repo.work / "b.txt", "b\n");
    write_file(repo.work / "c.txt", "edit\n");
    git(repo.work, {"add", "-A"});
    git(repo.work, {"commit", "-q", "-m", "squash"});
    git(repo.work, {"push", "-q", "origin", "main"});
    git(clone, {"worktree", "remove", "--force", worktree.string()});
    git(clone, {"branch", "-q", "-D", "topic"});
  });
  EXPECT_EQ(lost, std::vector<std::string>{});

  // A branch moved to another repository is still reachable there.
  git(clone, {"checkout", "-q", "-b", "side", "origin/main"});
  commit_in(clone, "d.txt", "d\n");
  lost = after([&] {
    git(repo.work, {"fetch", "-q", clone.string(), "side:side"});
    git(clone, {"checkout", "-q", "--detach", "origin/main"});
    git(clone, {"branch", "-q", "-D", "side"});
  });
  EXPECT_EQ(lost, std::vector<std::string>{});
}

}  // namespace
}  // namespace korvel::system_test
