#pragma once
// A hermetic world for pool tests: KORVEL_HOME in a scratch directory, git without the user's
// configuration, one registered checkout whose hosted origin is a local bare repository, and
// pool slots laid out as session open leaves them (a clone borrowing the checkout's objects and
// a detached worktree of that clone).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../pool/pool_support.hpp"
#include "pool/slot_record.hpp"
#include "support/fixtures.hpp"
#include "support/gh_double.hpp"
#include "support/scoped_env.hpp"
#include "workspace/liveness.hpp"
#include "workspace/run_roots.hpp"
#include "workspace/session_store.hpp"

namespace korvel::pool::testing {

namespace fs = std::filesystem;

class PoolWorld : public ::testing::Test {
 protected:
  using Env = std::map<std::string, std::optional<std::string>>;

  void SetUp() override {
    env_ = gh.env();
    for (const auto& [k, v] : test_support::hermetic_git_env()) env_[k] = v;
    env_["KORVEL_HOME"] = home.path().string();
    env_["HOME"] = home.path().string();
    for (const char* name : {"KORVEL_POOL", "KORVEL_OVERFLOW", "KORVEL_LOCK_TIMEOUT_SECONDS",
                             "KORVEL_POOL_MAINTAIN_TELEMETRY", "KORVEL_GIT_TIMEOUT", "KORVEL_GIT_HOOK_TIMEOUT"})
      env_[name] = std::nullopt;
    for (const auto& [k, v] : env_) scoped_.set(k, v);
    gh.set_repo_visibility("acme/web", "public");
    // A hosted address that nothing here fetches from; the origin's default branch is known locally.
    test_support::git(repo.work, {"remote", "set-url", "origin", kOrigin});
    test_support::git(repo.work, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    auto r = korvel({"register", repo.work.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    checkout = fs::canonical(repo.work);
    family = *workspace::run_root_family_dir(kIdentity);
    pool_dir = family / "pool";
  }

  test_support::CmdResult korvel(std::vector<std::string> args, const Env& extra = {}) {
    args.insert(args.begin(), KORVEL_BINARY);
    Env env = env_;
    for (const auto& [k, v] : extra) env[k] = v;
    return test_support::run(args, {}, env);
  }

  fs::path slot_dir(std::uint32_t n) const { return pool_dir / std::to_string(n); }

  // A slot with a clone of the checkout, a detached worktree and a fresh record bound to
  // `bound_to` (the checkout when empty).
  fs::path make_slot(std::uint32_t n, const fs::path& bound_to = {}) {
    fs::path dir = slot_dir(n);
    pool_test::make_slot_dirs(dir, checkout);
    EXPECT_TRUE(write_slot_record(dir, new_slot_record(n, kIdentity, bound_to.empty() ? checkout : bound_to)).ok());
    return dir;
  }

  SlotRecord record_of(std::uint32_t n) const {
    auto parsed = parse_slot_record(test_support::read_file(slot_dir(n) / "slot.json"));
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? *parsed : SlotRecord{};
  }

  // An open session of this process working in `run_root` (slot `slot` when given).
  void open_session(const std::string& token, const fs::path& run_root, std::optional<std::uint32_t> slot) {
    workspace::Record r = pool_test::session_in(token, run_root, slot, kIdentity);
    r.alias = "work";
    r.execution_checkout = checkout;
    r.publication_checkout = checkout;
    r.owner_pid = workspace::current_owner_pid();
    r.owner_started = workspace::current_owner_started();
    ASSERT_TRUE(workspace::store_session_record(r).ok());
  }

  static constexpr const char* kOrigin = "https://github.com/acme/web.git";
  static constexpr const char* kIdentity = "github.com/acme/web";

  test_support::TempDir home{"korvel-home"};
  test_support::RepoFixture repo;
  test_support::GhDouble gh;
  fs::path checkout, family, pool_dir;

 private:
  Env env_;
  test_support::ScopedEnv scoped_;
};

}  // namespace korvel::pool::testing
