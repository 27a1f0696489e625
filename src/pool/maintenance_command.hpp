#pragma once
// One run of a pool maintenance command in a slot's worktree: started in a process group of its
// own with the null device as input, both outputs drained, and ended with everything it started
// once its time limit is reached.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "records/span.hpp"
#include "workspaces/maintenance.hpp"

namespace korvel::pool {

// How one run ended, before it becomes a slot's recorded outcome.
struct CommandEnd {
  enum class Form { Exited, NoExitCode, TimedOut };
  Form form = Form::NoExitCode;
  std::int32_t exit = 0;  // for Exited
  friend bool operator==(const CommandEnd&, const CommandEnd&) = default;
};

struct CommandRun {
  CommandEnd end;
  std::uint64_t duration_ms = 0;
  std::string log;
};

// The program as started: unchanged when it holds no "/" or "\" (found on the search path),
// else joined to the worktree's absolute path (an absolute program keeps its path).
Result<std::string> program_path(std::string_view program, const std::filesystem::path& worktree);

// Runs the declared command in `worktree`. Never fails: a command that cannot be started
// ends without an exit code and says so in its log.
CommandRun run_maintenance_command(const workspaces::Maintenance& maintenance, const std::filesystem::path& worktree);

// Standard output followed by standard error, invalid UTF-8 replaced by U+FFFD.
std::string join_output(std::string_view out, std::string_view err);

// Whether a slot last maintained at `last_maintained` is due again under `--older-than`.
bool maintenance_due(const std::optional<std::string>& last_maintained,
                     const std::optional<records::Span>& older_than, std::chrono::system_clock::time_point now);

// The space allocated to everything under `dir` (links not followed, each file counted once).
Result<std::uint64_t> allocated_bytes(const std::filesystem::path& dir);

// The JSON object of one slot's timings, written where KORVEL_POOL_MAINTAIN_TELEMETRY points.
struct MaintenanceTimings {
  double resolving_seconds = 0;
  double claiming_seconds = 0;
  double before_seconds = 0;
  double after_seconds = 0;
  double recording_seconds = 0;
};
std::string timings_json(const MaintenanceTimings& timings);
// One "korvel: warning: " line on standard error.
void maintenance_warning(std::string_view text);

// Writes the timings when the variable is set; every trouble is a warning on standard error.
void record_telemetry(const MaintenanceTimings& timings);

}  // namespace korvel::pool
