#include "workspace/branch_copies.hpp"

#include "branch_locate/branch_locate.hpp"
#include "git/refs.hpp"
#include "workspace/places.hpp"

namespace korvel::workspace {

namespace fs = std::filesystem;

std::vector<ContinuedCopy> BranchContinuation::copies() const {
  std::vector<ContinuedCopy> out;
  if (local) out.push_back(*local);
  if (origin) out.push_back(*origin);
  return out;
}

Result<BranchContinuation> locate_branch_copies(const registry::Registry& registry,
                                                const registry::ResolvedRepository& resolved,
                                                const fs::path& execution_checkout, const std::string& branch,
                                                const std::string& base) {
  KORVEL_TRY_ASSIGN(std::vector<fs::path> places, identity_checkouts(registry, resolved));
  const std::string local_ref = "refs/heads/" + branch;
  bool held_here = false;
  for (const fs::path& place : places) {
    if (git::is_work_tree(place) && git::ref_exists(place, local_ref)) {
      held_here = true;
      break;
    }
  }
  BranchContinuation answer;
  if (held_here) {
    KORVEL_TRY_ASSIGN(fs::path chosen,
                      branch_locate::choose_branch_copy(registry, resolved, branch, base, kOpenRetryHint));
    if (auto tip = git::resolve_commit(chosen, local_ref)) answer.local = ContinuedCopy{*tip, chosen};
  }
  if (auto tip = git::resolve_commit(execution_checkout, "refs/remotes/origin/" + branch))
    answer.origin = ContinuedCopy{*tip, std::nullopt};
  return answer;
}

}  // namespace korvel::workspace
