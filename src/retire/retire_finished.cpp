#include "retire/retire_finished.hpp"

namespace korvel::retire {

// Until the pass is built it examines nothing, so nothing is retired.
Result<FinishedBranchesReport> retire_finished_command(const host::HostFactory*,
                                                       const RetireFinishedRequest& request, RetirementTrigger,
                                                       std::optional<std::vector<workspace::Record>>) {
  FinishedBranchesReport report;
  report.dry_run = request.dry_run;
  return report;
}

}  // namespace korvel::retire
