#pragma once
// `session holders`: the sessions of one repository that still hold their place.

#include <string>
#include <vector>

#include "error/error.hpp"
#include "workspace/session_holder.hpp"

namespace korvel::app {

// The holder entries of the repository's sessions, in the order of this host's record listing.
Result<std::vector<workspace::SessionHolder>> session_holders_list(const std::string& repo);

}  // namespace korvel::app
