#pragma once
// A hermetic host for the place tests: KORVEL_HOME in a scratch directory, git without the
// user's configuration, and helpers that make session records of an identity.

#include <filesystem>
#include <optional>
#include <string>

#include "../git/git_env.hpp"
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

}  // namespace korvel::workspace::places_test
