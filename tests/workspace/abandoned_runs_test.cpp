#include "workspace/abandoned_runs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "locks/locks.hpp"
#include "places_world.hpp"
#include "support/fixtures.hpp"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
using places_test::Registered;
using test_support::git;
using test_support::write_file;

using test_support::trimmed;

// A family's runs directory beside a registered execution checkout.
struct Runs : Registered {
  fs::path runs = host.home.path() / "workspaces" / "family" / "runs";
  Runs() { fs::create_directories(runs); }

  // A run root whose clone is cut from the execution checkout, as session open cuts it.
  fs::path root(const std::string& token) {
    fs::path r = runs / token;
    fs::create_directories(r);
    git(r, {"clone", "-q", "--shared", "--no-checkout", work().string(), "clone"});
    return r;
  }
  // A branch in the clone holding one commit that neither origin nor the execution checkout has.
  std::string unpushed(const fs::path& root, const std::string& branch) {
    fs::path clone = root / "clone";
    std::string tip = trimmed(git(clone, {"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "work of " + branch}));
    git(clone, {"branch", branch, tip});
    return tip;
  }
  // A worktree of the clone, detached at its HEAD, as a run session works in.
  void worktree(const fs::path& root) {
    git(root / "clone", {"worktree", "add", "-q", "--detach", (root / "worktree").string(), "HEAD"});
  }
  void carry(const fs::path& root, const std::string& branch) {
    git(work(), {"fetch", "-q", (root / "clone").string(), branch + ":carried-" + root.filename().string()});
  }
  // Directory times in the order given: the first oldest.
  void age(const std::vector<fs::path>& oldest_first) {
    auto t = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const fs::path& p : oldest_first) {
      fs::last_write_time(p, t);
      t += std::chrono::minutes(1);
    }
  }
  Result<void> prune() { return prune_abandoned_run_roots(runs, work()); }
};

TEST(PruneAbandonedRunRoots, KeepsTheNewestThreeAndBeyondThemOnlyWhatTheCheckoutCarries) {
  Runs w;
  std::vector<fs::path> roots;
  for (int i = 1; i <= 5; ++i) {
    roots.push_back(w.root("s-" + std::to_string(i)));
    w.unpushed(roots.back(), "work-" + std::to_string(i));
  }
  // The oldest's work was carried into the execution checkout; the second oldest's was not
  // (a close that reported it retained).
  w.carry(roots[0], "work-1");
  w.age(roots);
  ASSERT_TRUE(w.prune().ok());
  EXPECT_FALSE(fs::exists(roots[0]));
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(fs::exists(roots[i] / "clone" / ".git")) << roots[i];
}

TEST(PruneAbandonedRunRoots, ABranchTheCheckoutCannotResolveKeepsTheRunRoot) {
  Runs w;
  std::vector<fs::path> roots;
  for (int i = 1; i <= 4; ++i) {
    roots.push_back(w.root("s-" + std::to_string(i)));
    w.unpushed(roots.back(), "work");
  }
  // Two unpushed branches in the oldest: one carried, one not.
  w.unpushed(roots[0], "second");
  w.carry(roots[0], "work");
  w.age(roots);
  ASSERT_TRUE(w.prune().ok());
  EXPECT_TRUE(fs::exists(roots[0]));
}

TEST(PruneAbandonedRunRoots, RemovesWhatHoldsNothingAndKeepsWhatCannotBeAsked) {
  Runs w;
  fs::path clean = w.root("s-clean");  // only main, which origin has
  fs::path bare = w.runs / "s-noclone";
  fs::create_directories(bare / "worktree");
  write_file(bare / "worktree" / "f", "x");
  fs::path broken = w.root("s-broken");  // git cannot read its repository any more
  w.unpushed(broken, "work");
  fs::remove_all(broken / "clone" / ".git" / "refs");
  fs::remove(broken / "clone" / ".git" / "HEAD");
  write_file(w.runs / "stray-file", "x");
  w.age({clean, bare, broken});
  ASSERT_TRUE(w.prune().ok());
  EXPECT_FALSE(fs::exists(clean));  // removed although it is the newest
  EXPECT_FALSE(fs::exists(bare));
  EXPECT_TRUE(fs::exists(broken / "clone" / ".git"));
  EXPECT_TRUE(fs::exists(w.runs / "stray-file"));
}

// Work no branch shows: a stash in the clone, and a worktree still being worked in by a session
// whose record went missing.
TEST(PruneAbandonedRunRoots, StashesAndWorktreeWorkKeepTheRunRoot) {
  struct Case {
    const char* name;
    std::function<void(Runs&, const fs::path& root)> leave;
    bool kept;
  } cases[] = {
      {"a stash, its worktree removed at close",
       [](Runs& w, const fs::path& root) {
         w.worktree(root);
         write_file(root / "worktree" / "a.txt", "stashed\n");
         git(root / "worktree", {"add", "a.txt"});
         git(root / "worktree", {"stash", "-q"});
         git(root / "clone", {"worktree", "remove", "--force", (root / "worktree").string()});
       },
       true},
      {"an older stash beneath one the checkout holds",
       [](Runs& w, const fs::path& root) {
         w.worktree(root);
         write_file(root / "worktree" / "a.txt", "first\n");
         git(root / "worktree", {"add", "a.txt"});
         git(root / "worktree", {"stash", "-q"});
         write_file(root / "worktree" / "a.txt", "second\n");
         git(root / "worktree", {"add", "a.txt"});
         git(root / "worktree", {"stash", "-q"});
         git(w.work(), {"fetch", "-q", (root / "clone").string(), "refs/stash:refs/heads/newest-stash"});
       },
       true},
      {"a stash the execution checkout holds",
       [](Runs& w, const fs::path& root) {
         w.worktree(root);
         write_file(root / "worktree" / "a.txt", "stashed\n");
         git(root / "worktree", {"add", "a.txt"});
         git(root / "worktree", {"stash", "-q"});
         git(w.work(), {"fetch", "-q", (root / "clone").string(), "refs/stash:refs/heads/kept-stash"});
         git(root / "clone", {"worktree", "remove", "--force", (root / "worktree").string()});
       },
       false},
      {"uncommitted edits in its worktree",
       [](Runs& w, const fs::path& root) {
         w.worktree(root);
         write_file(root / "worktree" / "draft.txt", "unsaved\n");
       },
       true},
      {"a commit on its detached HEAD",
       [](Runs& w, const fs::path& root) {
         w.worktree(root);
         write_file(root / "worktree" / "d.txt", "detached\n");
         git(root / "worktree", {"add", "d.txt"});
         git(root / "worktree", {"commit", "-q", "-m", "only here"});
       },
       true},
      {"a clean worktree", [](Runs& w, const fs::path& root) { w.worktree(root); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runs w;
    fs::path root = w.root("s-1");
    c.leave(w, root);
    ASSERT_TRUE(w.prune().ok());
    EXPECT_EQ(fs::exists(root / "clone" / ".git"), c.kept);
  }
}

TEST(PruneAbandonedRunRoots, LeavesHeldOpenAndLinkedRunRootsAlone) {
  Runs w;
  fs::path held = w.runs / "s-held";
  fs::path open = w.runs / "s-open";
  fs::create_directories(held);
  fs::create_directories(open);
  ASSERT_TRUE(store_session_record(places_test::session("s-open", w.resolved.identity, open)).ok());
  // A closed record does not protect its run root.
  fs::path closed = w.runs / "s-closed";
  fs::create_directories(closed);
  ASSERT_TRUE(store_session_record(
                  places_test::session("s-closed", w.resolved.identity, closed, SessionState::Closed))
                  .ok());
  // A link in runs to a directory elsewhere, and a run root holding a link out.
  test_support::TempDir outside;
  write_file(outside / "keep.txt", "keep");
  fs::create_directory_symlink(outside.path(), w.runs / "s-link");
  fs::path linking = w.runs / "s-linking";
  fs::create_directories(linking);
  fs::create_directory_symlink(outside.path(), linking / "clone");
  auto shared = locks::try_lock("run:" + held.string(), true);
  ASSERT_TRUE(shared.ok() && shared->has_value());
  ASSERT_TRUE(w.prune().ok());
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(open));
  EXPECT_FALSE(fs::exists(closed));
  EXPECT_TRUE(fs::is_symlink(w.runs / "s-link"));
  EXPECT_FALSE(fs::exists(linking));
  EXPECT_EQ(test_support::read_file(outside / "keep.txt"), "keep");
  // Once the holder lets go, the next prune removes it.
  shared->reset();
  ASSERT_TRUE(w.prune().ok());
  EXPECT_FALSE(fs::exists(held));
}

TEST(PruneAbandonedRunRoots, NothingToDoWithoutARunsDirectory) {
  Runs w;
  EXPECT_TRUE(prune_abandoned_run_roots(w.runs / "absent", w.work()).ok());
  // A record that cannot be read ends the pruning with its error.
  write_file(w.host.home.path() / "sessions" / "s-bad.json", "{");
  fs::create_directories(w.runs / "s-x");
  EXPECT_FALSE(w.prune().ok());
  EXPECT_TRUE(fs::exists(w.runs / "s-x"));
}

}  // namespace
}  // namespace korvel::workspace
