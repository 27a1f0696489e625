#pragma once
// The refusal every verb that preserves or lands a branch runs first: no place of the identity
// may have the branch checked out in the middle of a merge.

#include <string>

#include "error/error.hpp"
#include "registry/document.hpp"
#include "registry/repository_resolve.hpp"

namespace korvel::branch_locate {

// Every worktree of every place of the identity that has `branch` checked out (detached ones
// never match) must hold no unfinished merge; the first refusal met is returned, ending with
// "; then {retry hint}".
Result<void> refuse_unfinished_merges(const registry::Registry& registry, const registry::ResolvedRepository& resolved,
                                      const std::string& branch, const std::string& retry_hint);

}  // namespace korvel::branch_locate
