#include "branch_locate/unfinished_merges.hpp"

#include "git/refs.hpp"
#include "git/worktrees.hpp"
#include "workspace/places.hpp"
#include "workspace/preserve_work.hpp"

namespace korvel::branch_locate {

Result<void> refuse_unfinished_merges(const registry::Registry& registry, const registry::ResolvedRepository& resolved,
                                      const std::string& branch, const std::string& retry_hint) {
  KORVEL_TRY_ASSIGN(auto places, workspace::identity_checkouts(registry, resolved));
  for (const auto& place : places) {
    if (!git::is_work_tree(place)) continue;
    KORVEL_TRY_ASSIGN(auto worktrees, git::list_worktrees(place));
    for (const auto& entry : worktrees) {
      if (!entry.branch || *entry.branch != branch) continue;
      KORVEL_TRY(workspace::refuse_unfinished_merge(entry.path, branch, retry_hint));
    }
  }
  return ok();
}

}  // namespace korvel::branch_locate
