#include "branch_locate/read_out_services.hpp"

#include <fmt/format.h>

#include "git/history.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"

namespace korvel::branch_locate {

namespace fs = std::filesystem;

Result<PublicationLease> claim_run_root_lease(const std::string& identity, const std::string& branch,
                                              const fs::path& run_root, const fs::path& worktree) {
  std::string root = git::path_text(run_root);
  KORVEL_TRY_ASSIGN(auto lock, locks::try_lock("publication:" + root, false));
  if (!lock) {
    return Error::InvalidInput(fmt::format(
        "the publication lease for {} is already held; nothing else should hold the lease of a run root this command "
        "just cut, so the state root is being written to by something other than korvel",
        root));
  }
  return PublicationLease{identity, branch, run_root, worktree, std::move(lock)};
}

Result<bool> base_contains_commit(const fs::path& dir, const std::string& revision, const std::string& base,
                                  const std::string& commit) {
  KORVEL_TRY(git::refuse_option_word(base, "branch"));
  std::string ref = "refs/remotes/origin/" + base;
  if (!git::ref_exists(dir, ref)) {
    ref = "refs/heads/" + base;
    if (!git::ref_exists(dir, ref)) return false;
  }
  return git::is_ancestor(dir, commit, revision);
}

ReadOutServices default_read_out_services() {
  ReadOutServices s;
  s.reclaim_before_run = [](bool) -> Result<void> { return ok(); };
  s.claim_publication_run_root = claim_run_root_lease;
  s.base_contains_commit = base_contains_commit;
  return s;
}

}  // namespace korvel::branch_locate
