#pragma once
// Retirement's answers to the session holdings view: the census of an identity (reach none, no
// place filter) and the copies of a branch (neither the origin nor the present state asked).
// The journal's answers are the status fold's. Judging a branch is left to a derived class.

#include <map>
#include <memory>
#include <string>

#include "retire/census.hpp"
#include "retire/copies.hpp"
#include "workspace/holders_services.hpp"

namespace korvel::retire {

// A census as the holdings view carries it, with the full answer of every branch asked about.
class CensusHolding final : public workspace::Census {
 public:
  explicit CensusHolding(retire::Census c, std::shared_ptr<const workspace::StreamSummaries> streams)
      : census(std::move(c)), streams_(std::move(streams)) {}
  retire::Census census;
  // The copies last read of a branch, problems included.
  mutable std::map<std::string, BranchCopies, std::less<>> copies;

 private:
  std::shared_ptr<const workspace::StreamSummaries> streams_;  // what `census.streams` borrows
};

class RetirementHoldingsServices : public workspace::HoldingsServices {
 public:
  Result<std::shared_ptr<const workspace::StreamSummaries>> read_event_streams() const override;
  Result<std::shared_ptr<const workspace::Census>> take_census(std::string_view identity,
                                                               const workspace::HoldersContext& context) const override;
  std::vector<workspace::BranchCopy> branch_copies(const workspace::Census& census,
                                                   std::string_view branch) const override;
  std::optional<workspace::BranchCopy> newest_branch_record(const workspace::StreamSummaries* summaries,
                                                            std::string_view token,
                                                            std::string_view branch) const override;
  bool retirement_recorded(const workspace::StreamSummaries* summaries, std::string_view identity,
                           std::string_view branch) const override;
};

}  // namespace korvel::retire
