#pragma once
// Which existing copies of a branch an opening session continues: the copy among the identity's
// places that carries the others, and origin's copy as the execution checkout sees it.

#include <filesystem>
#include <string>

#include "error/error.hpp"
#include "registry/document.hpp"
#include "registry/repository_resolve.hpp"
#include "workspace/continued_copies.hpp"

namespace korvel::branch_locate {

Result<workspace::BranchContinuation> locate_branch_copies(const registry::Registry& registry,
                                                           const registry::ResolvedRepository& resolved,
                                                           const std::filesystem::path& execution_checkout,
                                                           const std::string& branch, const std::string& base);

}  // namespace korvel::branch_locate
