#pragma once
// The rule for a branch name someone gives to be made or continued.

#include <string>

#include "git/refs.hpp"

namespace korvel::git {

// One git accepts and that no git command reads as something else first (HEAD, @, FETCH_HEAD
// and its kind, a full ref name, an option).
CheckedBranchName checked_new_branch_name(const std::string& text);

}  // namespace korvel::git
