#pragma once
// What a work tree's submodules hold that the work tree's own commits cannot.

#include <filesystem>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace korvel::git {

// The submodules of the work tree whose own files hold changes (edits, or files git does not
// track): what no commit of the work tree itself can take.
Result<std::vector<std::string>> dirty_submodules(const std::filesystem::path& dir);

}  // namespace korvel::git
