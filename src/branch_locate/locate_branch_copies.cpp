#include "branch_locate/locate_branch_copies.hpp"

#include "branch_locate/branch_locate.hpp"
#include "git/refs.hpp"
#include "workspace/places.hpp"

namespace korvel::branch_locate {

namespace fs = std::filesystem;

Result<workspace::BranchContinuation> locate_branch_copies(const registry::Registry& registry,
                                                           const registry::ResolvedRepository& resolved,
                                                           const fs::path& execution_checkout,
                                                           const std::string& branch, const std::string& base) {
  KORVEL_TRY_ASSIGN(std::vector<fs::path> places, workspace::identity_checkouts(registry, resolved));
  const std::string local_ref = "refs/heads/" + branch;
  bool held_here = false;
  for (const fs::path& place : places) {
    if (git::is_work_tree(place) && git::ref_exists(place, local_ref)) {
      held_here = true;
      break;
    }
  }
  workspace::BranchContinuation answer;
  if (held_here) {
    KORVEL_TRY_ASSIGN(fs::path chosen, choose_branch_copy(registry, resolved, branch, base, workspace::kOpenRetryHint));
    if (auto tip = git::resolve_commit(chosen, local_ref)) answer.local = workspace::ContinuedCopy{*tip, chosen};
  }
  if (auto tip = git::resolve_commit(execution_checkout, "refs/remotes/origin/" + branch))
    answer.origin = workspace::ContinuedCopy{*tip, std::nullopt};
  return answer;
}

}  // namespace korvel::branch_locate
