#pragma once
// The sweep of the home's `workspaces`: every family under it named, the two run-root families
// reclaimed, session records with nothing left behind them forgotten, and the retire-finished
// pass over every registered identity. Also the reclaim a publish-branch or recover run makes
// before it cuts its own run root.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/min_age.hpp"
#include "error/error.hpp"
#include "registry/document.hpp"
#include "retire/retire_finished.hpp"
#include "sweep/sweep_report.hpp"
#include "workspace/session_record.hpp"

namespace korvel::sweep {

inline constexpr std::string_view kPublications = "publications";
inline constexpr std::string_view kRecoveries = "recoveries";

// The two run-root families in name order.
std::array<std::string_view, 2> order_families(std::string_view a, std::string_view b);

// Names every entry of report.root that is not a run-root family: lifecycle runs, pools and the
// preserved branches of registered identities, strays, and entries that could not be read.
// Fails when an identity's family directory cannot be had or the root cannot be listed.
Result<void> classify_workspaces(SweepReport& report, const registry::Registry& registry);

// Judges every session record and forgets (removes the file of) those with nothing left behind
// them that are older than the floor, except one whose run root is still there, which waits for
// the finished-branches pass; appends them, sorted by token, to the report.
Result<void> sweep_session_records(SweepReport& report, const std::vector<workspace::Record>& records);

// After the finished-branches pass: forgets the records that waited for their run roots to go,
// and keeps, with why, those whose run roots are still there.
void forget_records_of_removed_run_roots(SweepReport& report, const std::vector<workspace::Record>& records);

// The tokens of the swept records actually forgotten: none in a rehearsal.
std::vector<std::string> forgotten_tokens(const std::vector<SweptSessionRecord>& swept, bool dry_run);
// The records the finished-branches pass is handed, in their order: every record, those just
// forgotten as closed, so that the pass still finds their branches and run roots but has no
// session left to close.
std::vector<workspace::Record> records_to_hand_on(const std::vector<workspace::Record>& records,
                                                  const std::vector<std::string>& forgotten);

// Runs the retire-finished pass (trigger sweep, every registered identity, no exclusions) and
// keeps its report; a failure becomes a finished-branches family not examined.
using FinishedBranchesRun =
    std::function<Result<retire::FinishedBranchesReport>(bool dry_run, std::vector<workspace::Record> records)>;
void finished_branches_pass(SweepReport& report, bool dry_run, std::vector<workspace::Record> records);
void finished_branches_pass(SweepReport& report, bool dry_run, std::vector<workspace::Record> records,
                            const FinishedBranchesRun& run);

// The whole sweep; prints nothing.
Result<SweepReport> sweep_command(bool dry_run, const cli::MinAge& floor);

// Reclaims the finished run roots of one family with the default floor of 24 hours; fails when
// the family could not be listed.
Result<void> reclaim_before_run(std::string_view family);

}  // namespace korvel::sweep
