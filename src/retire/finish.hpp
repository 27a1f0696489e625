#pragma once
// The last stage of retiring one branch: close its sessions, remove its run roots, return its
// pool slots, and record one branch-retired event. Nothing here fails: a session, run root or
// slot that cannot be handled is one entry of the report's failed list, and a journal problem a
// warning. A run root or slot that git cannot vouch for (uncommitted changes, an operation in
// progress, a stash, commits nothing safe carries) is left in place.

#include <string>
#include <vector>

#include "retire/branch_workspaces.hpp"
#include "retire/census.hpp"
#include "retire/options.hpp"

namespace korvel::retire {

RetirementReport finish_retirement(const Census& census, const std::string& branch, AnyRetirement verdict,
                                   BranchWorkspaces workspaces, std::vector<BranchHolder> deleted,
                                   std::vector<FailedHolder> failed, RetirementMode mode, RetirementTrigger trigger);

// What finishing would do as things stand, for a rehearsal: only `slots_returned`,
// `run_roots_removed` and `sessions_closed` are filled. Nothing is locked, changed or recorded.
RetirementReport rehearse_finishing(const Census& census, const std::string& branch, const AnyRetirement& verdict,
                                    const BranchWorkspaces& workspaces);

}  // namespace korvel::retire
