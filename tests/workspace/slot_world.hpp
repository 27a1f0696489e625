#pragma once
// A registered checkout with a bare origin (the execution checkout), and session places cut from
// it the way open lays them out: a pool slot or a run root, each a shared clone with one worktree.

#include <filesystem>
#include <optional>
#include <string>

#include "git/git_env.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "workspace/session_record.hpp"

namespace korvel::workspace::slot_test {

namespace fs = std::filesystem;
using test_support::git;
using test_support::git_result;

using test_support::trimmed;

struct World {
  World() {
    git_test::hermetic_process_env();
    fs::create_directories(home.path());
  }
  test_support::RepoFixture repo;  // repo.work is the execution checkout
  test_support::TempDir home{"korvel-home"};
  test_support::ScopedEnv env{"KORVEL_HOME", home.path().string()};
  test_support::ScopedEnv lock_timeout{"KORVEL_LOCK_TIMEOUT_SECONDS", std::nullopt};

  fs::path family() const { return home.path() / "workspaces" / "example.com-acme-tool-000000000000"; }

  // A clone of the execution checkout at `root`/clone (origin pointed at the bare origin) with a
  // worktree at `root`/worktree on a new branch cut from origin/main, or detached there.
  void cut(const fs::path& root, const std::optional<std::string>& branch) {
    fs::create_directories(root);
    git(root, {"clone", "-q", "--shared", "--no-checkout", repo.work.string(), (root / "clone").string()});
    git(root / "clone", {"remote", "set-url", "origin", repo.origin.string()});
    git(root / "clone", {"fetch", "-q", "origin"});
    if (branch) {
      git(root / "clone", {"worktree", "add", "-q", "-b", *branch, (root / "worktree").string(), "origin/main"});
    } else {
      git(root / "clone", {"worktree", "add", "-q", "--detach", (root / "worktree").string(), "origin/main"});
    }
  }

  Record record(const std::string& token, const fs::path& root, std::optional<std::uint32_t> slot,
                const std::string& branch) const {
    Record r;
    r.token = token;
    r.identity = "example.com/acme/tool";
    r.alias = "tool";
    r.branch = branch;
    r.base = "main";
    r.worktree = root / "worktree";
    r.clone = root / "clone";
    r.run_root = root;
    r.slot = slot;
    r.execution_checkout = repo.work;
    r.publication_checkout = repo.work;
    r.owner_pid = 1;
    return r;
  }

  // A commit in `dir` of `file` holding `content`.
  std::string commit_in(const fs::path& dir, const std::string& file, const std::string& content,
                        const std::string& message = "work") {
    test_support::write_file(dir / file, content);
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", message});
    return head_of(dir);
  }
  static std::string head_of(const fs::path& dir) { return trimmed(git(dir, {"rev-parse", "HEAD"})); }
  static std::optional<std::string> tip(const fs::path& dir, const std::string& ref) {
    auto r = git_result(dir, {"rev-parse", "-q", "--verify", ref + "^{commit}"});
    if (r.exit_code != 0) return std::nullopt;
    return trimmed(r.out);
  }
  static std::string status(const fs::path& dir) { return git(dir, {"status", "--porcelain", "--ignored"}); }
};

}  // namespace korvel::workspace::slot_test
