// A home kept in git: a session place whose `.git` is gone is no repository, and nothing korvel
// does there may reach the repository that encloses the home.

#include <gtest/gtest.h>

#include "git/confine.hpp"
#include "support/session_world.hpp"
#include "workspace/adopt.hpp"
#include "workspace/close.hpp"
#include "support/fixtures.hpp"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::git_result;
using test_support::read_file;
using test_support::SessionWorld;
using test_support::write_file;

using test_support::trimmed;

// The home as a git work tree on main with one commit and an uncommitted edit.
struct EnclosingHome {
  explicit EnclosingHome(const fs::path& home) : home(home) {
    git(home, {"init", "-q", "-b", "main"});
    write_file(home / "notes.txt", "kept\n");
    git(home, {"add", "notes.txt"});
    git(home, {"commit", "-q", "-m", "home"});
    head = trimmed(git(home, {"rev-parse", "HEAD"}));
    write_file(home / "notes.txt", "edited, not committed\n");
  }
  void expect_untouched() const {
    EXPECT_EQ(trimmed(git(home, {"rev-parse", "HEAD"})), head);
    EXPECT_EQ(trimmed(git(home, {"symbolic-ref", "HEAD"})), "refs/heads/main");
    EXPECT_EQ(read_file(home / "notes.txt"), "edited, not committed\n");
    EXPECT_EQ(trimmed(git(home, {"rev-list", "--count", "--all"})), "1");
  }
  fs::path home;
  std::string head;
};

// Lays a session out, takes its worktree's `.git` away (what an interrupted worktree removal
// leaves) and leaves a file there.
Record orphaned_worktree(SessionWorld& world, const std::string& token, std::optional<std::uint32_t> slot) {
  Record r = world.lay_out(token, "korvel/" + token, slot);
  fs::remove(r.worktree / ".git");
  write_file(r.worktree / "left.txt", "agent\n");
  return r;
}

struct Shape {
  const char* name;
  std::optional<std::uint32_t> slot;
  bool adopt;
};

const Shape kShapes[] = {
    {"close of a slot session", 1u, false},
    {"close of a run-clone session", std::nullopt, false},
    {"adopt of a slot session", 1u, true},
    {"adopt of a run-clone session", std::nullopt, true},
};

// What korvel answers, with the home's path taken out so two homes compare.
std::string outcome(const SessionWorld& world, const Shape& shape, const std::string& token) {
  std::string text;
  if (shape.adopt) {
    auto adopted = adopt_session(token, false);
    text = adopted.ok() ? std::string("adopted") : adopted.error().fmt();
  } else {
    auto closed = close_session(token, program_close_steps());
    text = closed.ok() ? std::string("closed") : closed.error().fmt();
  }
  const std::string home = world.home.path().string();
  for (auto at = text.find(home); at != std::string::npos; at = text.find(home)) text.replace(at, home.size(), "$HOME");
  return text;
}

TEST(EnclosingRepository, AnOrphanedWorktreeIsNoRepositoryAndTheHomesRepositoryIsLeftAlone) {
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    std::string alone;
    {
      SessionWorld world;
      orphaned_worktree(world, "s-000000000001", shape.slot);
      alone = outcome(world, shape, "s-000000000001");
    }
    SessionWorld world;
    EnclosingHome enclosing(world.home.path());
    Record r = orphaned_worktree(world, "s-000000000001", shape.slot);
    // The answer is the one a home outside any repository gets.
    EXPECT_EQ(outcome(world, shape, r.token), alone);
    enclosing.expect_untouched();
    EXPECT_EQ(read_file(r.worktree / "left.txt"), "agent\n");
  }
}

TEST(EnclosingRepository, GitLooksNoHigherThanThePlaceItIsGiven) {
  SessionWorld world;
  EnclosingHome enclosing(world.home.path());
  Record r = world.lay_out("s-000000000001", "korvel/one", 1u);
  const fs::path ws = world.home.path() / "workspaces";
  struct Case {
    fs::path dir;
    std::optional<fs::path> ceiling;
  } cases[] = {
      {r.worktree, r.run_root},
      {r.worktree / "sub", r.run_root},  // a subdirectory still finds its worktree
      {r.clone, r.run_root},
      {r.run_root, r.run_root.parent_path()},
      {ws, world.home.path()},
      {world.home.path(), std::nullopt},
      {world.repo.work, std::nullopt},
  };
  fs::create_directories(r.worktree / "sub");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    auto ceiling = git::confinement_ceiling(c.dir);
    ASSERT_EQ(ceiling.has_value(), c.ceiling.has_value());
    if (ceiling) {
      EXPECT_EQ(*ceiling, c.ceiling->string());
    }
  }
  fs::remove(r.worktree / ".git");
  EXPECT_EQ(*git::confinement_ceiling(r.worktree / "sub"), (r.worktree / "sub").parent_path().string());
}

}  // namespace
}  // namespace korvel::workspace
