#include "retire/judging_services.hpp"

#include <fmt/format.h>

#include "retire/judge.hpp"

namespace korvel::retire {

Result<workspace::JudgeAnswer> JudgingHoldingsServices::judge_branch(
    const workspace::Census& census, std::string_view branch, const std::vector<workspace::BranchCopy>& copies) const {
  const auto* holding = dynamic_cast<const CensusHolding*>(&census);
  // Every census reaches here from this class's own `take_census`.
  if (!holding) return Error::InvalidInput(fmt::format("{} was not judged: its census was not retirement's", branch));
  const std::string name(branch);
  BranchCopies read;
  if (auto it = holding->copies.find(name); it != holding->copies.end()) read = it->second;
  else read = retire::branch_copies(holding->census, name, false, false);
  // No copy left on this host: the copy the journals recorded on the origin is judged instead.
  if (read.copies.empty())
    for (const auto& c : copies) read.copies.push_back(BranchCopy{HolderRef::origin(), c.tip});
  const JudgedBranch judged = retire::judge_branch(holding->census, name, read, judging_only_options());
  return workspace::JudgeAnswer(workspace::BranchJudgment{judged.retirement.klass, judged.retirement.reason});
}

const workspace::HoldingsServices& judging_holdings_services() {
  static const JudgingHoldingsServices services;
  return services;
}

}  // namespace korvel::retire
