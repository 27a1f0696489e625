#include "retire/retire_branch.hpp"

#include "retire/judge.hpp"

namespace korvel::retire {

// Until deletion is built every branch is kept as judged.
RetirementReport retire_branch(const Census& census, const std::string& branch, const BranchCopies& copies,
                               RetirementMode, RetirementTrigger, bool, const RetirementOptions& options) {
  JudgedBranch judged = judge_branch(census, branch, copies, options);
  RetirementReport report;
  report.verdict = std::move(judged.retirement);
  report.derivation = judged.derivation;
  report.outcome = RetirementOutcome::Kept;
  return report;
}

void delete_ref_with_restore(const std::string&, const std::vector<DeletedLocalCopy>&) {}

}  // namespace korvel::retire
