#pragma once
// The existing copies of a branch an opening session continues: the copy among the identity's
// places that carries the others, and origin's copy as the execution checkout sees it. The
// read-out's copy chooser finds them; an open is handed the finder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "registry/document.hpp"
#include "registry/repository_resolve.hpp"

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
  std::vector<ContinuedCopy> copies() const {
    std::vector<ContinuedCopy> out;
    if (local) out.push_back(*local);
    if (origin) out.push_back(*origin);
    return out;
  }
  friend bool operator==(const BranchContinuation&, const BranchContinuation&) = default;
};

// The retry hint of the copy chooser's refusals at open.
inline constexpr const char* kOpenRetryHint = "open this session again, which continues the copy that is left";

// Finds the copies of `branch` an open continues.
using BranchCopyLocator = std::function<Result<BranchContinuation>(
    const registry::Registry& registry, const registry::ResolvedRepository& resolved,
    const std::filesystem::path& execution_checkout, const std::string& branch, const std::string& base)>;

}  // namespace korvel::workspace
