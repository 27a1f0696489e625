#pragma once
// Reading one run-root family: every entry judged, the finished ones removed, the rest kept with
// the reason.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "cli/min_age.hpp"
#include "error/error.hpp"
#include "locks/locks.hpp"
#include "sweep/run_clone_examination.hpp"
#include "sweep/sweep_report.hpp"
#include "workspace/in_use.hpp"

namespace korvel::sweep {

// Whether the last component is "{hex}-{hex}-{hex}-{name}" with every part non-empty, or the
// "{name}-{hex}-{hex}-{hex}" the publish-branch and recover read-out cuts its run roots as.
bool is_run_root_name(const std::filesystem::path& path);

using workspace::newest_write_time;

// Whether the directory holds a file "gate-NNNN.log" numbered above 0000.
bool has_gate_log(const std::filesystem::path& dir);

// Bytes of the files and links under the path; unreadable parts count 0.
std::uint64_t tree_size(const std::filesystem::path& path);

// Whether git can show the run clone holds nothing beyond its branches (which the examination
// judges): every worktree, the clone's own directory included, clean of changes, untracked and
// ignored files (but those under `given_up`) and stopped operations, no stash, and every other
// HEAD and ref carried by the origin's branches. False when git cannot answer.
bool clone_state_settled(const std::filesystem::path& clone, const std::vector<std::string>& given_up = {});
// The same question, answered with what keeps the run root when it is not settled.
std::optional<std::string> clone_state_unsettled(const std::filesystem::path& clone,
                                                 const std::vector<std::string>& given_up = {});

// Removes (or in a rehearsal only measures) the run root and records it; the lease is released
// on every path.
Result<void> remove_workspace(SweepReport& report, const std::filesystem::path& run_root, locks::LockGuard lease);

// Judges every entry of the family directory under report.root.
Result<void> read_family(SweepReport& report, std::string_view family, const cli::MinAge& floor,
                         const SweepContext& context);

}  // namespace korvel::sweep
