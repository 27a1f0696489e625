#pragma once
// The evidence-based verdict of one branch: derived from the recorded landing facts, the landing
// evidence of every copy, the change request's state on the host when that can still change the
// answer, and the conclusion; or, in a pass that keeps verdicts, taken from the branch's stored
// record while nothing it rests on has changed.

#include "retire/judge_scope.hpp"
#include "retire/verdict_store.hpp"

namespace korvel::retire {

struct CachedVerdict {
  retire::Verdict verdict;
  VerdictDerivation derivation = VerdictDerivation::Derived;
  std::string why{};  // for a keep: what the reason word alone does not explain; never stored
};

// The key the verdict of this branch is stored under (the session chosen from the census's
// records, the digest of the branch's stream summaries).
retire::Key verdict_key(const JudgeCensus& census, const std::string& branch, const JudgeCopies& copies,
                         const JudgeOptions& options);

CachedVerdict cached_verdict(const JudgeCensus& census, const std::string& branch, const std::string& base,
                             const std::string& base_tip, const JudgeCopies& copies, const JudgeOptions& options);

}  // namespace korvel::retire
