#pragma once
// Retiring one branch of one identity everywhere this host and its origin hold it: judged, gated
// by the mode, then deleted holder by holder, each deletion guarded by the tip the judgement saw.
// A copy that moves meanwhile puts back what was deleted and judges again, three attempts in all.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "retire/census.hpp"
#include "retire/copies.hpp"
#include "retire/options.hpp"

namespace korvel::retire {

// Never fails: what cannot be read or deleted is inside the report.
RetirementReport retire_branch(const Census& census, const std::string& branch, const BranchCopies& copies,
                               RetirementMode mode, RetirementTrigger trigger, bool dry_run,
                               const RetirementOptions& options);

// Whether a verdict may be carried out under a mode.
bool may_carry_out(const AnyRetirement& verdict, RetirementMode mode);

// A local copy deleted during one attempt: where, and the tip to put back.
struct DeletedLocalCopy {
  BranchHolder holder;
  std::filesystem::path place;
  std::string tip;
};

// Creates each ref again only where it is absent now; a failure is a warning on standard error.
void delete_ref_with_restore(const std::string& branch, const std::vector<DeletedLocalCopy>& deleted);

// The points of one attempt at which another process may act; tests stand in for it here.
enum class RetireStep {
  BeforeReread,        // copy: none
  BeforeLocalDelete,   // copy: the index of the local copy among the judged copies
  BeforeOriginDelete,  // copy: the index of the origin's copy
};
using RetireInterleave = std::function<void(RetireStep step, int attempt, std::size_t copy)>;
// Empty: nothing runs in between (the program's own setting).
void set_retire_interleave(RetireInterleave interleave);

}  // namespace korvel::retire
