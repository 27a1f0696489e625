#pragma once
// The conclusion of a fresh judgement: the landing evidence of every copy turned into the
// branch's verdict. Every copy outside the base proven: retirable. Otherwise a recorded
// supersession whose retry really reached the base makes it superseded with changes; else it
// is kept for its unmerged commits. A retry that left some of the branch's changed paths
// untouched replaced only part of its work: the branch is kept, and `why` names those paths.

#include <variant>

#include "retire/retirement_vocabulary.hpp"
#include "retire/judge_scope.hpp"

namespace korvel::retire {

struct Conclusion {
  AnyRetirement retirement;
  std::string why{};  // for a keep: what the reason word alone does not explain, else empty
};
using ConclusionResult = std::variant<Conclusion, records::UnknownCause>;

ConclusionResult supersession_evidence(const JudgeCensus& census, const std::string& branch, const std::string& base_tip,
                                       const std::vector<JudgeCopy>& copies, const std::vector<CopyEvidence>& evidence,
                                       const JudgeOptions& options);

}  // namespace korvel::retire
