#pragma once
// Pool test helpers: a hermetic home, real slots (a shared clone of a checkout and a worktree
// of that clone), and session records that hold slots.

#include <filesystem>
#include <string>

#include "../git/git_env.hpp"
#include "pool/slot_record.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "workspace/session_record.hpp"

namespace korvel::pool_test {

namespace fs = std::filesystem;

inline constexpr const char* kIdentity = "example.com/acme/tool";

struct Home {
  Home() { git_test::hermetic_process_env(); }
  test_support::TempDir dir{"korvel-pool-home"};
  test_support::ScopedEnv env{"KORVEL_HOME", dir.path().string()};
  test_support::ScopedEnv timeout{"KORVEL_LOCK_TIMEOUT_SECONDS", "10"};
  test_support::ScopedEnv pool_env{"KORVEL_POOL", std::nullopt};
  test_support::ScopedEnv overflow_env{"KORVEL_OVERFLOW", std::nullopt};
  fs::path path() const { return dir.path(); }
};

// A slot directory with a shared clone of `checkout` and a detached worktree of that clone.
inline void make_slot_dirs(const fs::path& slot, const fs::path& checkout) {
  fs::create_directories(slot);
  test_support::git(slot, {"clone", "-q", "--shared", "--no-checkout", checkout.string(), (slot / "clone").string()});
  test_support::git(slot / "clone", {"worktree", "add", "-q", "--detach", (slot / "worktree").string(), "HEAD"});
}

// A sound slot: directories and a fresh record.
inline pool::SlotRecord make_slot(const fs::path& slot, std::uint32_t number, const fs::path& checkout,
                                  const std::string& identity = kIdentity) {
  make_slot_dirs(slot, checkout);
  pool::SlotRecord record = pool::new_slot_record(number, identity, checkout);
  auto w = pool::write_slot_record(slot, record);
  if (!w.ok()) ADD_FAILURE() << w.error().fmt();
  return record;
}

inline workspace::Record session_in(const std::string& token, const fs::path& run_root,
                                    std::optional<std::uint32_t> slot, const std::string& identity = kIdentity) {
  workspace::Record r;
  r.token = token;
  r.identity = identity;
  r.alias = "tool";
  r.branch = "korvel/" + token;
  r.base = "main";
  r.worktree = run_root / "worktree";
  r.clone = run_root / "clone";
  r.run_root = run_root;
  r.slot = slot;
  r.execution_checkout = "/src/tool";
  r.publication_checkout = "/src/tool";
  r.owner_pid = 7;
  return r;
}

}  // namespace korvel::pool_test
