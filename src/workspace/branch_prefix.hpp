#pragma once
// The namespace every branch this host cuts for a session lives under, and the names made and
// tested for a session's branch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace korvel::workspace {

// branches.yml under the home directory; written by the host's operator, never by the program.
struct BranchesFile {
  std::uint32_t version = 1;
  std::string prefix;  // empty when absent
  friend bool operator==(const BranchesFile&, const BranchesFile&) = default;
};

inline constexpr std::uint32_t kOldestBranchesFileVersion = 1;
inline constexpr std::string_view kBranchPrefixVariable = "KORVEL_BRANCH_PREFIX";

struct BranchPrefix {
  std::string prefix;  // used verbatim
  std::string from;    // where it came from, for messages and the journal
  friend bool operator==(const BranchPrefix&, const BranchPrefix&) = default;
};

// Nothing when the path is not a regular file; read at version 1 and newer.
Result<std::optional<BranchesFile>> read_branches_file(const std::filesystem::path& path);

// Option, else KORVEL_BRANCH_PREFIX (set even to empty), else branches.yml, else empty. The
// file and the environment are always read, so a broken one fails even under the option.
Result<BranchPrefix> resolve_branch_prefix(const std::optional<std::string>& option);

// The prefix followed by the requested name with every character git could refuse made "-"
// and each "/"-segment cleaned.
Result<std::string> compose_branch_name(std::string_view prefix, std::string_view requested);

// The name unchanged when git accepts it as a branch name.
Result<std::string> check_branch_name(std::string name);
// The borrowed form copies the text first.
Result<std::string> check_branch_name(std::string_view name);
inline Result<std::string> check_branch_name(const char* name) { return check_branch_name(std::string_view(name)); }
// A branch name the user gave: also refused when git would read it as a revision (HEAD, @...).
Result<std::string> check_requested_branch_name(std::string_view name);

}  // namespace korvel::workspace
