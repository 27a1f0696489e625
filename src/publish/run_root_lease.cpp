#include "publish/run_root_lease.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "git/runner.hpp"
#include "home_files/home_files.hpp"
#include "ids/ids.hpp"
#include "records/json.hpp"
#include "vcs/branch_holders.hpp"

namespace korvel::publish {

namespace fs = std::filesystem;

namespace {

// Against the current directory, without looking at the file system; the reason on failure.
std::variant<fs::path, std::string> made_absolute(const fs::path& p) {
  if (p.empty()) return std::string("cannot make an empty path absolute");
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return ec.message();
  return abs;
}

// Whoever only asks whether a run root is in use holds the lock exclusively for an instant; a
// claim waits that out for a moment instead of taking the probe for a foreign writer.
constexpr int kClaimAttempts = 20;
constexpr auto kClaimPause = std::chrono::milliseconds(5);

}  // namespace

std::string publication_lock_name(const fs::path& absolute_run_root) {
  return "publication:" + git::path_text(absolute_run_root);
}

Result<branch_locate::PublicationLease> claim_publication_run_root(const std::string& identity,
                                                                   const std::string& branch, const fs::path& run_root,
                                                                   const fs::path& worktree) {
  auto root = made_absolute(run_root);
  if (auto* reason = std::get_if<std::string>(&root))
    return Error::InvalidInput(fmt::format("cannot resolve the publication run root {}: {}",
                                           git::path_text(run_root), *reason));
  const fs::path& abs_root = std::get<fs::path>(root);
  const std::string lock_name = publication_lock_name(abs_root);

  std::optional<locks::LockGuard> lock;
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    KORVEL_TRY_ASSIGN(lock, locks::try_lock(lock_name, true));
    if (lock) break;
    std::this_thread::sleep_for(kClaimPause);
  }
  if (!lock)
    return Error::InvalidInput(fmt::format(
        "the publication lease for {} is already held; nothing else should hold the lease of a run root this command "
        "just cut, so the state root is being written to by something other than korvel",
        git::path_text(abs_root)));
  // From here every return drops `lock`, which unlocks and closes it.

  auto tree = made_absolute(worktree);
  if (auto* reason = std::get_if<std::string>(&tree))
    return Error::InvalidInput(fmt::format("cannot resolve the publication workspace {}: {}",
                                           git::path_text(worktree), *reason));
  const fs::path& abs_tree = std::get<fs::path>(tree);
  KORVEL_TRY_ASSIGN(fs::path dir, vcs::publication_dir(identity, branch));

  records::JsonWriter w(records::JsonWriter::Style::Compact);
  w.begin_object();
  w.key("identity");
  w.string(identity);
  w.key("branch");
  w.string(branch);
  w.key("run_root");
  (void)w.path_string(abs_root.native());
  w.key("worktree");
  (void)w.path_string(abs_tree.native());
  w.end_object();
  auto text = std::move(w).finish();
  if (!text) return Error::InvalidInput(text.error().message);

  fs::path file = dir / (ids::sha256_hex(lock_name) + ".json");
  KORVEL_TRY(home_files::write_atomically(file, *text));
  return branch_locate::PublicationLease{std::move(file), std::move(lock)};
}

}  // namespace korvel::publish
