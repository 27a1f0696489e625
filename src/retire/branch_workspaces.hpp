#pragma once
// What the sessions of one branch leave behind on this host, for finishing its retirement: the
// session records whose owner no longer runs, the run roots of those sessions under the
// identity's runs directory, and the pool slots that hold the branch. Nothing is written.

#include <filesystem>
#include <string>
#include <vector>

#include "retire/census.hpp"
#include "retire/copies.hpp"
#include "workspace/session_record.hpp"

namespace korvel::retire {

struct BranchWorkspaces {
  std::vector<workspace::Record> sessions;         // copies, in the census's order
  std::vector<std::filesystem::path> run_roots;    // in the order of `sessions`
  std::vector<std::filesystem::path> slots;        // without repetition
};

// Never fails: what cannot be read is only left out.
BranchWorkspaces run_roots_of_branch(const Census& census, const std::string& branch,
                                     const std::vector<BranchCopy>& copies);

// Whether `path` lies strictly inside `dir`, as the file system resolves both: a recorded path
// that climbs out with ".." or through a link does not.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace korvel::retire
