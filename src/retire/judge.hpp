#pragma once
// Whether every copy of one branch may be deleted: the cheap local vetoes first (the base cannot
// be read, the branch is the base, a live session holds it, the caller excluded it), then the
// evidence-based verdict, then, for a verdict that went through to its conclusion, one more look
// at the worktrees that still have the branch checked out. Judging never fails: what cannot be
// read keeps the branch with the reason unknown.
//
// The one change a judgement may make is abandoning a stopped merge in a linked worktree of a
// pool slot or run clone, and only when the caller asks for it; nothing else in a worktree is
// reset.

#include <memory>

#include "retire/retirement_vocabulary.hpp"
#include "retire/judge_scope.hpp"
#include "retire/verdict_cache.hpp"

namespace korvel::retire {

struct JudgedBranch {
  AnyRetirement retirement;
  JudgeCopies copies;
  VerdictDerivation derivation = VerdictDerivation::Derived;
  std::string why{};  // for a keep: what the reason word alone does not explain, else empty
};

JudgedBranch judge_branch(const JudgeCensus& census, const std::string& branch, const JudgeCopies& copies,
                          const JudgeOptions& options);

}  // namespace korvel::retire

#include "retire/census.hpp"
#include "retire/copies.hpp"

namespace korvel::retire {

// The census and copies as judging reads them (the census's session records and stream
// summaries copied), the options with the copy finder of the census.
JudgeCensus judge_census_of(const Census& census);
// The same, kept in the census for the next branch judged while the census reads the same.
std::shared_ptr<const JudgeCensus> judge_census_view(const Census& census);
JudgeCopies judge_copies_of(const BranchCopies& copies);

// Judges with a census and the copies read from it. Verdicts that could not be recorded are
// added to the options' verdict directory.
JudgedBranch judge_branch(const Census& census, const std::string& branch, const BranchCopies& copies,
                          const RetirementOptions& options);

}  // namespace korvel::retire
