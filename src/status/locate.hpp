#pragma once
// What this host holds of a piece of work: the places of a repository that hold a branch, the
// registered repositories a search visits, the identities that hold a branch, the work the
// journal connects to a commit, and how a place git cannot read is worded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "registry/document.hpp"
#include "registry/repository_resolve.hpp"
#include "status/branch_records.hpp"
#include "workspace/session_record.hpp"

namespace korvel::status {

enum class CopyHolder { PublicationCheckout, RegisteredCheckout, RunClone };
std::string_view copy_holder_word(CopyHolder holder);

struct BranchCopy {
  std::filesystem::path path;
  std::optional<std::string> session;  // the session whose clone is at the path (a slot's: the one on the branch)
  CopyHolder holder = CopyHolder::RunClone;
  friend bool operator==(const BranchCopy&, const BranchCopy&) = default;
};

Result<std::vector<BranchCopy>> branch_copies(const registry::Registry& registry,
                                              const registry::ResolvedRepository& resolved, const std::string& branch,
                                              const std::vector<workspace::Record>& sessions);

// The identity keys of the registered checkouts, sorted, once each; only the named one when given.
std::vector<std::string> identity_keys_to_search(const registry::Registry& registry,
                                                 const std::optional<std::string>& named);

Result<std::vector<WorkCandidate>> branch_holders(const registry::Registry& registry, const std::string& branch,
                                                  const std::optional<std::string>& named);

// The work whose recorded merges begin with the commit text (compared in lower case).
Result<std::vector<WorkCandidate>> commits_recorded_in_streams(const registry::Registry& registry,
                                                               const std::vector<Recorded>& summaries,
                                                               const std::string& commit,
                                                               const std::optional<std::string>& named);

// The number of the pool slot whose clone lies at the path ("pool/{n}/clone"), or none.
std::optional<std::uint32_t> slot_of_clone(const std::filesystem::path& place);

std::string unreadable_copy_note(const std::filesystem::path& path, const std::string& reason,
                                 const std::vector<workspace::Record>& sessions);

}  // namespace korvel::status
