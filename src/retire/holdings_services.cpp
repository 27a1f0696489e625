#include "retire/holdings_services.hpp"

#include "status/branch_records.hpp"
#include "status/journal_services.hpp"
#include "workspace/session_holds.hpp"

namespace korvel::retire {

Result<std::shared_ptr<const workspace::StreamSummaries>> RetirementHoldingsServices::read_event_streams() const {
  return status::holdings_streams();
}

Result<std::shared_ptr<const workspace::Census>> RetirementHoldingsServices::take_census(
    std::string_view identity, const workspace::HoldersContext& context) const {
  std::span<const status::Recorded> streams;
  if (const auto* listed = dynamic_cast<const status::ListedSummaries*>(context.streams.get()))
    streams = listed->summaries;
  const CensusInputs inputs{context.registry, context.records, streams, context.trailer_keys};
  KORVEL_TRY_ASSIGN(auto census, retire::take_census(inputs, identity, CensusReach::None));
  census.use_floor = context.use_floor;
  return std::shared_ptr<const workspace::Census>(std::make_shared<CensusHolding>(std::move(census), context.streams));
}

std::vector<workspace::BranchCopy> RetirementHoldingsServices::branch_copies(const workspace::Census& census,
                                                                             std::string_view branch) const {
  const auto* holding = dynamic_cast<const CensusHolding*>(&census);
  if (!holding) return {};
  const std::string name(branch);
  BranchCopies read = retire::branch_copies(holding->census, name, false, false);
  std::vector<workspace::BranchCopy> out;
  for (const auto& copy : read.copies) {
    out.push_back(workspace::BranchCopy{
        copy.holder.is_origin() ? std::string("origin") : display_path(holding->census.places[*copy.holder.place].path),
        copy.tip});
  }
  holding->copies.insert_or_assign(name, std::move(read));
  return out;
}

std::optional<workspace::BranchCopy> RetirementHoldingsServices::newest_branch_record(
    const workspace::StreamSummaries* summaries, std::string_view token, std::string_view branch) const {
  return status::newest_recorded_copy(summaries, token, branch);
}

bool RetirementHoldingsServices::retirement_recorded(const workspace::StreamSummaries* summaries,
                                                     std::string_view identity, std::string_view branch) const {
  const auto* listed = dynamic_cast<const status::ListedSummaries*>(summaries);
  return listed && status::branch_retirement_records(listed->summaries, identity, branch).has_value();
}

}  // namespace korvel::retire
