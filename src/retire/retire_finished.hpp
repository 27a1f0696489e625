#pragma once
// The pass over every branch of one or all registered identities that some place on this host
// holds and that may be finished: each is judged and retired in mode automatic, so only a branch
// whose work provably reached its base is deleted.

#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "host/remote_host.hpp"
#include "retire/options.hpp"
#include "workspace/session_record.hpp"

namespace korvel::retire {

struct RetireFinishedRequest {
  std::vector<Exclusion> exclusions;  // identity as typed, branch
  std::optional<std::string> repo;
  bool dry_run = false;
};

struct FinishedBranchesReport {
  std::vector<RetirementReport> examined;
  bool dry_run = false;
  friend bool operator==(const FinishedBranchesReport&, const FinishedBranchesReport&) = default;
};

Result<FinishedBranchesReport> retire_finished_command(
    const host::HostFactory* host_factory, const RetireFinishedRequest& request, RetirementTrigger trigger,
    std::optional<std::vector<workspace::Record>> session_records = std::nullopt);

}  // namespace korvel::retire
