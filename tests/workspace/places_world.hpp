#pragma once
// A hermetic host for the place tests: KORVEL_HOME in a scratch directory, git without the
// user's configuration, and helpers that make session records of an identity.

#include <filesystem>
#include <optional>
#include <string>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "host/github_host.hpp"
#include "../git/git_env.hpp"
#include "registry/register.hpp"
#include "registry/store.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "workspace/session_record.hpp"
#include "workspace/session_store.hpp"

namespace korvel::workspace::places_test {

struct Host {
  Host() {
    git_test::hermetic_process_env();
    env.set("KORVEL_HOME", home.path().string());
    env.set("KORVEL_BRANCH_PREFIX", std::nullopt);
    env.set("KORVEL_LOCK_TIMEOUT_SECONDS", std::nullopt);
  }
  test_support::TempDir home{"korvel-home"};
  test_support::ScopedEnv env;
};

inline Record session(const std::string& token, const std::string& identity, const std::filesystem::path& run_root,
                      SessionState state = SessionState::Open) {
  Record r;
  r.token = token;
  r.identity = identity;
  r.alias = "tool";
  r.branch = "korvel/" + token;
  r.base = "main";
  r.run_root = run_root;
  r.clone = run_root / "clone";
  r.worktree = run_root / "worktree";
  r.execution_checkout = "/src/tool";
  r.publication_checkout = "/src/tool";
  r.state = state;
  r.owner_pid = 7;
  return r;
}

// A registered checkout with a local bare origin, and a second registered clone of that origin.
struct Registered {
  Host host;
  test_support::RepoFixture repo;
  test_support::TempDir extra{"korvel-extra"};
  std::filesystem::path second;
  registry::Registry reg;
  registry::ResolvedRepository resolved;

  Registered() {
    test_support::git(repo.work, {"push", "-q", "origin", "main"});
    test_support::git(extra.path(), {"clone", "-q", repo.origin.string(), "second"});
    second = std::filesystem::canonical(extra / "second");
    auto opener = host::visibility_opener();
    auto first = registry::record_checkout(repo.work.string(), std::nullopt, opener);
    EXPECT_TRUE(first.ok()) << first.error().fmt();
    resolved = *first;
    EXPECT_TRUE(registry::record_checkout(second.string(), std::nullopt, opener).ok());
    reg = *registry::load();
  }
  std::filesystem::path work() const { return resolved.checkout; }
  std::string commit_on(const std::filesystem::path& dir, const std::string& branch, const std::string& file) {
    bool exists = test_support::git_result(dir, {"rev-parse", "--verify", "-q", "refs/heads/" + branch}).exit_code == 0;
    test_support::git(dir, exists ? std::vector<std::string>{"checkout", "-q", branch}
                                  : std::vector<std::string>{"checkout", "-q", "-b", branch});
    test_support::write_file(dir / file, file);
    test_support::git(dir, {"add", file});
    test_support::git(dir, {"commit", "-q", "-m", "work on " + file});
    std::string tip = test_support::git(dir, {"rev-parse", "HEAD"});
    tip.erase(tip.find_last_not_of('\n') + 1);
    test_support::git(dir, {"checkout", "-q", "main"});
    return tip;
  }
};

}  // namespace korvel::workspace::places_test
