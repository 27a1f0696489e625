#pragma once
// Which existing copies of a branch an opening session continues: the copy among the identity's
// places that carries the others, and origin's copy as the execution checkout sees it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "registry/document.hpp"
#include "registry/resolve.hpp"

namespace korvel::workspace {

struct ContinuedCopy {
  std::string tip;
  // Absent for origin's copy, shown as "origin".
  std::optional<std::filesystem::path> place;
  friend bool operator==(const ContinuedCopy&, const ContinuedCopy&) = default;
};

// Nothing (cut fresh), one copy (local or origin's), or both (local first).
struct BranchContinuation {
  std::optional<ContinuedCopy> local;
  std::optional<ContinuedCopy> origin;
  bool fresh() const { return !local && !origin; }
  // The copies in their order: the local one first.
  std::vector<ContinuedCopy> copies() const;
  friend bool operator==(const BranchContinuation&, const BranchContinuation&) = default;
};

// The retry hint of the copy chooser's refusals at open.
inline constexpr const char* kOpenRetryHint = "open this session again, which continues the copy that is left";

Result<BranchContinuation> locate_branch_copies(const registry::Registry& registry,
                                                const registry::ResolvedRepository& resolved,
                                                const std::filesystem::path& execution_checkout,
                                                const std::string& branch, const std::string& base);

}  // namespace korvel::workspace
