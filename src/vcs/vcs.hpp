#pragma once
// Whether a branch exists where the version-control core looks for it first.

#include <filesystem>
#include <string>

#include "error/error.hpp"

namespace korvel::vcs {

// refs/remotes/origin/{branch} first, then refs/heads/{branch}.
Result<bool> branch_ref_exists(const std::filesystem::path& repository, const std::string& branch);

}  // namespace korvel::vcs
