#include "git/refs.hpp"
#include "vcs/vcs.hpp"

namespace korvel::vcs {

Result<bool> branch_ref_exists(const std::filesystem::path& repository, const std::string& branch) {
  KORVEL_TRY(git::refuse_option_word(branch, "branch"));
  if (git::ref_exists(repository, "refs/remotes/origin/" + branch)) return true;
  return git::ref_exists(repository, "refs/heads/" + branch);
}

}  // namespace korvel::vcs
