#include "workspace/holders_services.hpp"

#include <fmt/format.h>

namespace korvel::workspace {
namespace {

class BuiltinHoldingsServices final : public HoldingsServices {
 public:
  Result<std::shared_ptr<const StreamSummaries>> read_event_streams() const override {
    return std::shared_ptr<const StreamSummaries>();
  }
  Result<std::shared_ptr<const Census>> take_census(std::string_view identity, const HoldersContext&) const override {
    return Error::NotImplemented(fmt::format("taking the census of {}", identity));
  }
  std::vector<BranchCopy> branch_copies(const Census&, std::string_view) const override { return {}; }
  std::optional<BranchCopy> newest_branch_record(const StreamSummaries*, std::string_view,
                                                 std::string_view) const override {
    return std::nullopt;
  }
  Result<JudgeAnswer> judge_branch(const Census&, std::string_view branch,
                                   const std::vector<BranchCopy>&) const override {
    return Error::NotImplemented(fmt::format("judging the branch {}", branch));
  }
};

}  // namespace

const HoldingsServices& builtin_holdings_services() {
  static const BuiltinHoldingsServices services;
  return services;
}

}  // namespace korvel::workspace
