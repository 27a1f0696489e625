#pragma once
// Where an identity's run clones and pool slots live under the home directory.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace korvel::workspace {

// `workspaces/<safe key>-<key id>`: the key with every character outside [A-Za-z0-9._-] (a
// non-ASCII character counting once, whatever its byte length) as "-", then the short id of the
// key as written, so two keys whose safe forms coincide stay apart.
std::string run_root_family_name(std::string_view identity_key);

// The family directory under the home directory; fails only when the home cannot be found.
Result<std::filesystem::path> run_root_family_dir(std::string_view identity_key);

}  // namespace korvel::workspace
