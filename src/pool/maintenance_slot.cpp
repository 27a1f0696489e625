/*
 * Takes one slot through a maintenance run: judge it, claim it, run the command, put the worktree
 * back, record the outcome. The pool lock covers the judgement and the writing of the claim and is
 * released before the command starts, so a long run does not hold up the rest of the pool. The
 * slot's run lock, taken while the pool lock is held, lasts until maintain_slot returns. Both
 * record writes that follow the command clear the claim.
 */
#include "pool/maintenance_slot.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "git/merge.hpp"
#include "git/refs.hpp"
#include "ids/ids.hpp"
#include "locks/locks.hpp"
#include "platform/system.hpp"
#include "pool/acquire.hpp"
#include "pool/listing.hpp"
#include "pool/maintenance_command.hpp"
#include "processes/processes.hpp"
#include "stream/artifact.hpp"
#include "workspace/leftover_work.hpp"
#include "workspace/liveness.hpp"
#include "workspace/session_store.hpp"
#include "workspace/slot_return.hpp"

namespace korvel::pool {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Only exit code 0 is a success. A command that could not start, or that a signal ended, is a
// failure without a code.
MaintenanceOutcome outcome_of(const CommandEnd& end) {
  switch (end.form) {
    case CommandEnd::Form::Exited:
      return end.exit == 0 ? MaintenanceOutcome::succeeded() : MaintenanceOutcome::failed(end.exit);
    case CommandEnd::Form::NoExitCode: return MaintenanceOutcome::failed(std::nullopt);
    case CommandEnd::Form::TimedOut: return MaintenanceOutcome::timed_out();
  }
  return MaintenanceOutcome::failed(std::nullopt);
}

Result<std::vector<workspace::Record>> open_sessions_of(std::string_view identity) {
  KORVEL_TRY_ASSIGN(std::vector<workspace::Record> all, workspace::list_session_records());
  std::vector<workspace::Record> open;
  for (auto& r : all)
    if (r.identity == identity && r.state == workspace::SessionState::Open) open.push_back(std::move(r));
  return open;
}

// The worktree's allocated size, or a warning and nothing.
std::optional<std::uint64_t> measure(std::uint32_t number, std::string_view identity,
                                     const std::filesystem::path& worktree) {
  auto bytes = allocated_bytes(worktree);
  if (bytes.ok()) return *bytes;
  maintenance_warning(fmt::format("slot {} of {}: cannot measure worktree {}: {}", number, identity, worktree.string(),
                   bytes.error().message()));
  return std::nullopt;
}

// Puts the worktree back on `found` with nothing but ignored files beside it; why not, when it
// could not be.
std::optional<std::string> put_back_as_found(const std::filesystem::path& worktree,
                                             const Result<std::string>& found) {
  // With no known commit there is nothing to return to, so this is reported even if the command
  // changed nothing.
  if (!found.ok()) return "what it stood on could not be read before the command ran: " + found.error().message();
  auto head = git::head_commit(worktree);
  auto dirty = git::is_dirty(worktree);
  auto op = git::operation_in_progress(worktree);
  // The return is skipped only when the commit is the same, the worktree is clean and no operation
  // is open. A check that itself failed counts as a change.
  if (head.ok() && *head == *found && dirty.ok() && !*dirty && op.ok() && !*op) return std::nullopt;
  auto back = workspace::return_slot_worktree(worktree, *found, {});
  if (!back.ok()) return "putting it back failed: " + back.error().message();
  return std::nullopt;
}

}  // namespace

Result<SlotOutcome> maintain_slot(std::string_view identity, const std::filesystem::path& pool_dir,
                                  std::uint32_t number, const workspaces::Maintenance& maintenance,
                                  const std::optional<records::Span>& older_than, double resolving_seconds) {
  const auto t0 = Clock::now();
  MaintenanceTimings timings;
  timings.resolving_seconds = resolving_seconds;
  const std::filesystem::path slot_dir = pool_dir / std::to_string(number);
  const std::filesystem::path worktree = slot_dir / "worktree";

  // The lock is taken before the sessions and the slot are read, so the claim below rests on a
  // judgement made under the same hold.
  KORVEL_TRY_ASSIGN(locks::LockGuard pool_lock, locks::acquire(pool_lock_name(pool_dir)));
  KORVEL_TRY_ASSIGN(std::vector<workspace::Record> sessions, open_sessions_of(identity));
  SlotInspection inspection = inspect_slot(slot_dir, number, identity, sessions);

  // A session's hold is judged first, so a slot someone works in is never maintained.
  if (auto* in_use = std::get_if<SlotInUse>(&inspection.condition)) return SlotOutcome(SlotHeldBySession{in_use->token});
  if (auto* claimed = std::get_if<SlotMaintaining>(&inspection.condition)) {
    return SlotOutcome(SlotUnavailable{fmt::format(
        "a maintenance run this one did not start (pid {}) has claimed it since {}", claimed->pid, claimed->since)});
  }
  if (auto* broken = std::get_if<SlotBroken>(&inspection.condition)) return SlotOutcome(SlotNotUsable{broken->reason});
  if (!inspection.record) return SlotOutcome(SlotNotUsable{"its record could not be read"});
  SlotRecord record = *inspection.record;

  // maintenance_due answers false only when last_maintained has a value, which is what allows
  // reading it here.
  if (!maintenance_due(record.last_maintained, older_than, platform::system_now()))
    return SlotOutcome(SlotNotDue{*record.last_maintained});

  // The lock is tried, not waited for, because the pool lock is held here and a busy slot would
  // otherwise block the whole pool.
  KORVEL_TRY_ASSIGN(std::optional<locks::LockGuard> run_lock, locks::try_lock(run_lock_name(slot_dir), false));
  if (!run_lock) return SlotOutcome(SlotUnavailable{"a command is working in it right now"});
  // A worktree holding edits, or it or the clone stopped in an operation, is someone's work: the
  // command would run over it.
  if (auto busy = workspace::slot_activity(slot_dir))
    return SlotOutcome(SlotUnavailable{slot_work_text(*busy, slot_dir, record.execution_checkout)});

  const std::uint32_t pid = workspace::current_owner_pid();
  std::optional<std::uint64_t> started = workspace::current_owner_started();
  // This is settled before anything is written, so the refusal leaves the slot's record as it was.
  if (!started) {
    return Error::InvalidInput(fmt::format(
        "this host cannot identify process {} by its start time, so a maintenance claim it wrote could not be told "
        "from one a dead process left",
        pid));
  }
  record.maintaining = Claim{pid, *started, processes::now_timestamp()};
  // The claim must be written before the pool lock goes, or another run could judge the slot idle
  // in between.
  KORVEL_TRY(write_slot_record(slot_dir, record));
  pool_lock.release();
  timings.claiming_seconds = since(t0);

  auto before_start = Clock::now();
  // Measuring walks the whole worktree, so it waits until the slot is claimed and the pool lock is
  // free.
  std::optional<std::uint64_t> before = measure(number, identity, worktree);
  timings.before_seconds = since(before_start);

  // What the worktree stood on, to put it back: it was clean, so anything the command leaves
  // outside its ignored build state is its own output, which no session may be credited with.
  auto found = git::head_commit(worktree);
  CommandRun run = run_maintenance_command(maintenance, worktree);
  if (auto left = put_back_as_found(worktree, found)) {
    // Only the claim is cleared: last_maintained and last_outcome keep their old values, so the
    // failed run does not count as maintenance, and its log is not stored.
    record.maintaining.reset();
    KORVEL_TRY(write_slot_record(slot_dir, record));
    return Error::InvalidInput(fmt::format(
        "the maintenance command left slot {} of {} otherwise than it found it, and {}. What it left is the "
        "command's, not a session's: put {} back as it was before a session is placed there",
        number, identity, *left, worktree.string()));
  }

  auto after_start = Clock::now();
  // The second measure follows the putting back, so it shows the space still taken once the
  // worktree is back in order.
  std::optional<std::uint64_t> after = measure(number, identity, worktree);
  timings.after_seconds = since(after_start);

  const auto recording = Clock::now();
  std::optional<std::string> log;
  // The log is stored before the record is written, but a failure here costs only the log: the
  // outcome is still recorded.
  auto stored = stream::store_artifact("log", run.log);
  if (stored.ok()) {
    log = stored->id;
  } else {
    maintenance_warning(fmt::format("the maintenance of slot {} of {} is recorded without what it wrote: {}", number, identity,
                     stored.error().fmt()));
  }
  const MaintenanceOutcome outcome = outcome_of(run.end);
  // Claim, time and outcome change in one write. The time is that of the end, and a failed or
  // timed-out run sets it too, so an age bound holds off the next run after those as well.
  record.maintaining.reset();
  record.last_maintained = processes::now_timestamp();
  record.last_outcome = outcome;
  KORVEL_TRY(write_slot_record(slot_dir, record));
  timings.recording_seconds = since(recording);
  // This follows the record write so that recording_seconds includes it, and since it only warns,
  // it cannot change the outcome.
  record_telemetry(timings);

  std::optional<DiskUsage> disk;
  // One measure alone shows no change, so usage is given only when both worked.
  if (before && after) disk = DiskUsage{*before, *after};
  return SlotOutcome(SlotRan{outcome, run.duration_ms, log, disk});
}

}  // namespace korvel::pool
