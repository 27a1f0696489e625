#pragma once
// A home directory with one registered repository (a checkout with a local bare origin) and
// helpers that lay sessions out as the program does: a record in the store and a clone with its
// worktree under the identity's run-root family (runs/<token> or pool/<n>).

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "registry/store.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "workspace/liveness.hpp"
#include "workspace/run_roots.hpp"
#include "workspace/session_store.hpp"

namespace korvel::test_support {

inline constexpr const char* kWorldIdentity = "example.com/acme/tool";
inline constexpr const char* kOtherIdentity = "example.com/acme/other";

class SessionWorld {
 public:
  SessionWorld() {
    env_.set("KORVEL_HOME", home.path().string());
    env_.set("KORVEL_LOCK_TIMEOUT_SECONDS", "5");
    for (const auto& [name, value] : hermetic_git_env()) env_.set(name, value);
    auto registered = registry::update([&](registry::Registry& r) -> Result<void> {
      r.identities[kWorldIdentity] = registry::Identity{repo.origin.string(), registry::kNoGate};
      r.checkouts["tool"] = registry::Checkout{repo.work.string(), kWorldIdentity};
      r.identities[kOtherIdentity] = registry::Identity{repo.origin.string(), registry::kNoGate};
      r.checkouts["other"] = registry::Checkout{(repo.dir.path() / "other").string(), kOtherIdentity};
      return {};
    });
    EXPECT_TRUE(registered.ok()) << registered.error().fmt();
  }

  // The run root of a run-clone session, or of pool slot `slot`.
  std::filesystem::path run_root(const std::string& token, std::optional<std::uint32_t> slot = {},
                                 const std::string& identity = kWorldIdentity) const {
    auto family = workspace::run_root_family_dir(identity);
    EXPECT_TRUE(family.ok());
    return slot ? *family / "pool" / std::to_string(*slot) : *family / "runs" / token;
  }

  // A record whose clone and worktree exist: the clone of the origin, the worktree on `branch`
  // cut from main. A slot session's worktree is added only once per slot.
  workspace::Record lay_out(const std::string& token, const std::string& branch,
                            std::optional<std::uint32_t> slot = {}) {
    workspace::Record r = record(token, branch, slot);
    if (!std::filesystem::exists(r.clone)) {
      std::filesystem::create_directories(r.run_root);
      git(r.run_root, {"clone", "-q", repo.origin.string(), r.clone.string()});
    }
    if (!std::filesystem::exists(r.worktree))
      git(r.clone, {"worktree", "add", "-q", "-b", branch, r.worktree.string(), "origin/main"});
    else
      git(r.worktree, {"checkout", "-q", "-b", branch, "origin/main"});
    store(r);
    return r;
  }

  // The record alone, owned by nobody who runs.
  workspace::Record record(const std::string& token, const std::string& branch,
                           std::optional<std::uint32_t> slot = {}, const std::string& identity = kWorldIdentity) const {
    workspace::Record r;
    r.token = token;
    r.identity = identity;
    r.alias = "tool";
    r.branch = branch;
    r.base = "main";
    r.run_root = run_root(token, slot, identity);
    r.clone = r.run_root / "clone";
    r.worktree = r.run_root / "worktree";
    r.slot = slot;
    r.execution_checkout = repo.work;
    r.publication_checkout = repo.work;
    r.owner_pid = 999999;
    r.owner_started = 1;
    return r;
  }

  static void store(const workspace::Record& r) {
    auto stored = workspace::store_session_record(r);
    ASSERT_TRUE(stored.ok()) << stored.error().fmt();
  }

  static workspace::Record read(const std::string& token) {
    auto r = workspace::read_session_record(token);
    EXPECT_TRUE(r.ok()) << r.error().fmt();
    return r.ok() ? *r : workspace::Record{};
  }

  // The program, run in this home with the hermetic git environment.
  CmdResult korvel(const std::vector<std::string>& args, const std::string& lock_timeout = "5") const {
    std::vector<std::string> argv{KORVEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = hermetic_git_env();
    env["KORVEL_HOME"] = home.path().string();
    env["KORVEL_LOCK_TIMEOUT_SECONDS"] = lock_timeout;
    return run(argv, home.path(), env);
  }

  TempDir home{"korvel-home"};
  RepoFixture repo;

 private:
  ScopedEnv env_;
};

}  // namespace korvel::test_support
