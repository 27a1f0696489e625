#pragma once
// The holdings view's services with the real judgement: a session whose owner is gone stops
// holding its branch once judging, with every switch off, finds the branch retirable.

#include "retire/holdings_services.hpp"

namespace korvel::retire {

class JudgingHoldingsServices final : public RetirementHoldingsServices {
 public:
  Result<workspace::JudgeAnswer> judge_branch(const workspace::Census& census, std::string_view branch,
                                              const std::vector<workspace::BranchCopy>& copies) const override;
};

const workspace::HoldingsServices& judging_holdings_services();

}  // namespace korvel::retire
