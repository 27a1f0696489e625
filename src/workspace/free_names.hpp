#pragma once
// The first branch name no branch of the repository carries yet, for a session that cuts a
// fresh branch from a proposed name, and the lock that keeps two opens from picking one name.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "locks/locks.hpp"
#include "registry/document.hpp"
#include "registry/repository_resolve.hpp"

namespace korvel::workspace {

// The highest number tried after the bare name (which counts as 1).
inline constexpr unsigned kLastBranchNumber = 1000;

// The lock "branch-names:{identity}", exclusive, waited for up to the lock time-out. Session open
// holds it from choosing a free name until the session record is stored, so a second open of the
// same identity sees the first one's branch; it is taken before the pool lock.
Result<locks::LockGuard> lock_branch_names(std::string_view identity_key);

// The composed name, else "{composed}-2" … "{composed}-1000", whichever comes first that no
// place of the identity and no branch of origin carries. The caller holds lock_branch_names for
// the identity; without it two opens can be handed the same name.
Result<std::string> free_branch_name(const registry::Registry& registry, const registry::ResolvedRepository& resolved,
                                     const std::filesystem::path& execution_checkout, std::string_view asked,
                                     const std::string& composed);

}  // namespace korvel::workspace
