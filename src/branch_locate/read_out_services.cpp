#include "branch_locate/read_out_services.hpp"

#include "git/history.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "sweep/command.hpp"

namespace korvel::branch_locate {

namespace fs = std::filesystem;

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
  s.reclaim_before_run = [](bool publishing) -> Result<void> {
    return sweep::reclaim_before_run(publishing ? sweep::kPublications : sweep::kRecoveries);
  };
  s.claim_publication_run_root = publish::claim_publication_run_root;
  s.base_contains_commit = base_contains_commit;
  return s;
}

}  // namespace korvel::branch_locate
