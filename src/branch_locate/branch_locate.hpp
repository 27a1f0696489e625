#pragma once
// A branch's copies across an identity's places (checkouts and session worktrees): which copy
// carries the work, and the refusals of the read-out.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "git/refs.hpp"
#include "registry/document.hpp"
#include "registry/repository_resolve.hpp"
#include "trailers/trailers.hpp"

namespace korvel::branch_locate {

struct BranchCopy {
  std::filesystem::path checkout;
  std::string tip;
  bool already_in_base = false;
};

// The place whose copy of the branch carries every other copy, among the identity's places
// (its checkouts, then its session clones); the retry hint ends the refusals.
Result<std::filesystem::path> choose_branch_copy(const registry::Registry& registry,
                                                 const registry::ResolvedRepository& resolved,
                                                 const std::string& branch, const std::string& base,
                                                 const std::string& retry_hint);
std::string describe_copy(const BranchCopy& first, const git::CommitFacts& first_facts, const BranchCopy& other,
                          const git::CommitFacts& other_facts);
void warn_passed_over(const std::string& branch, const BranchCopy& chosen, const std::vector<BranchCopy>& copies);
Error no_copy_carries_rest(const std::string& branch, const std::string& identity, const std::string& retry_hint,
                           const std::vector<BranchCopy>& copies, const BranchCopy& first, const BranchCopy& other,
                           const std::string& difference);
std::optional<std::string> resolve_origin_copy(const std::filesystem::path& dir, const std::string& branch);

Error run_root_occupied_error(const std::filesystem::path& run_root);
Error stack_base_trailer_error(const std::string& branch, const std::string& recorded, const trailers::TrailerKeys& keys,
                               const std::filesystem::path& checkout, bool publishing);
Error stack_base_missing_error(const std::string& branch, const std::string& base, const std::filesystem::path& checkout,
                               const trailers::TrailerKeys& keys, bool publishing);
std::string owned_path_text(const std::filesystem::path& path);

}  // namespace korvel::branch_locate
