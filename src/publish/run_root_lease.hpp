#pragma once
// The lease of a run root a publication works in outside any session: the shared lock
// "publication:{absolute run root}" marks the run root in use, and a lease file in the
// publication directory of the identity and branch tells later readers (the version-control
// core's listing of publications) which run root and worktree the publication used.

#include <filesystem>
#include <optional>
#include <string>

#include "branch_locate/publication_lease.hpp"
#include "error/error.hpp"

namespace korvel::publish {

// "publication:{run root}", the run root made absolute.
std::string publication_lock_name(const std::filesystem::path& absolute_run_root);

// Takes the shared lock without waiting and writes the lease file {identity, branch, run_root,
// worktree} (absolute paths). Refused while another process holds the lock exclusively for
// longer than a probe does; every failure after the lock was taken releases it again.
Result<branch_locate::PublicationLease> claim_publication_run_root(const std::string& identity,
                                                                   const std::string& branch,
                                                                   const std::filesystem::path& run_root,
                                                                   const std::filesystem::path& worktree);

}  // namespace korvel::publish
