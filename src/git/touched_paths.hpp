#pragma once
// The paths a range of commits touched, not only those where its ends differ.

#include <string>
#include <vector>

#include "error/error.hpp"
#include "git/runner.hpp"

namespace korvel::git {

// Every path any commit of from..to changed, with the paths where the two ends differ: a path a
// later commit undid is still a path the branch changed. Merges count their own resolutions.
Result<std::vector<std::string>> touched_paths(const RepoPair& repo, const std::string& from, const std::string& to);

}  // namespace korvel::git
