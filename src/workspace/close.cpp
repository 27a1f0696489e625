#include "workspace/close.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "locks/holder.hpp"
#include "git/runner.hpp"
#include "locks/locks.hpp"
#include "shell_words/shell_words.hpp"
#include "text/quote.hpp"
#include "workspace/run_clone_upkeep.hpp"
#include "workspace/session_holds.hpp"
#include "workspace/session_store.hpp"
#include "workspace/slot_return.hpp"

namespace korvel::workspace {

namespace fs = std::filesystem;

std::string run_lock_name(const fs::path& run_root) { return "run:" + run_root.string(); }
std::string publication_lock_name(std::string_view token) { return "publish:" + std::string(token); }

const CloseSteps& program_close_steps() {
  static const CloseSteps steps{
      [](const Record& record, stream::EventStream& events, records::Value& payload) {
        return settle_session_places(record, events, payload);
      },
      [](const Record& record) -> std::optional<LandedUnreadableClone> {
        auto unreadable = unreadable_run_clone(record);
        if (!unreadable) return std::nullopt;
        return LandedUnreadableClone{std::move(unreadable->merge_commit), std::move(unreadable->failure)};
      },
  };
  return steps;
}

namespace {

bool is_existing_directory(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

void warn_closed_from_landing(const Record& record, const LandedUnreadableClone& found) {
  const std::string line = fmt::format(
      "korvel: warning: the run clone of session {} at {} could not be read by git ({}), and this session's work is "
      "recorded as landed at {} — so the session is closed from that record and the clone is left exactly as it is "
      "for whoever repairs or removes it\n",
      record.token, record.clone.string(), found.failure, found.landed_commit);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Closing again a session whose slot serves another session now settles nothing: say so.
void say_already_closed(const Record& record) {
  const std::string line = fmt::format(
      "korvel: session {} was already closed, and slot {} it worked in serves another session now, so nothing was "
      "left to give back\n",
      record.token, record.slot.value_or(0));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<Record> close_session(std::string_view token, const CloseSteps& steps) {
  KORVEL_TRY_ASSIGN(Record record, read_session_record(token));

  const std::string run_lock_text = run_lock_name(record.run_root);
  KORVEL_TRY_ASSIGN(auto run_lock, locks::try_lock(run_lock_text, /*shared=*/true));
  if (!run_lock) {
    // Whoever holds the place (the next session's open taking a slot this session's publication
    // closed, a removal of what it left) is done with it within moments: the close waits for it
    // as long as any lock is waited for, and then asks afresh what is still this session's.
    const std::string holder = locks::holder_of(run_lock_text);
    auto waited = locks::acquire_shared(run_lock_text);
    if (!waited.ok())
      return Error::InvalidInput(fmt::format(
          "session {} is occupied by another process ({}), which is resetting or removing the place it worked in, "
          "{}: {}. Nothing was done; once that process has ended, `{}` closes it",
          text::quoted(token), holder, git::path_text(record.run_root), waited.error().message(),
          shell_words::command_line({"korvel", "session", "close", std::string(token)})));
    run_lock = std::move(*waited);
  }
  // The run lock is shared, so two closes of one session would otherwise settle the same worktree
  // at once and one of them fail on git's index lock half-way through preserving the work.
  KORVEL_TRY_ASSIGN(auto settling, locks::acquire("close:" + record.token));
  // A publication works in the session's worktree and clone until it ends: a close refuses while
  // one runs, as a second publication does, and holds its lock while it closes so that none starts
  // under it. Taken after the close lock, so that a second close waits for the first.
  const std::string publishing_lock = publication_lock_name(record.token);
  KORVEL_TRY_ASSIGN(auto publishing, locks::try_lock(publishing_lock, /*shared=*/false));
  if (!publishing)
    return Error::InvalidInput(fmt::format(
        "session {0} is being published by another korvel process ({1}), and a session is not closed under its "
        "publication; nothing was done here. Once it has ended, `korvel status {0}` says where the session stands, "
        "and `korvel session close {0}` closes it",
        record.token, locks::holder_of(publishing_lock)));
  // A close that waited here works from what the one before it stored.
  KORVEL_TRY_ASSIGN(record, read_session_record(token));

  KORVEL_TRY_ASSIGN(const bool owns_tree, owns_its_tree(record));
  if (!owns_tree && record.state == SessionState::Closed) say_already_closed(record);
  KORVEL_TRY_ASSIGN(stream::EventStream events, stream::open(record.token));

  records::Value payload = records::Value::object();
  payload.set("token", json_text(record.token));
  payload.set("branch", json_text(record.branch));

  if (owns_tree && is_existing_directory(record.clone)) {
    auto settled = steps.settle(record, events, payload);
    if (!settled.ok()) {
      auto landed = steps.unreadable_clone(record);
      if (!landed) return std::move(settled).error();
      payload.set("landed", json_text(landed->landed_commit));
      payload.set("retained", json_text(record.clone.string()));
      payload.set("unreadable_clone", json_text(landed->failure));
      warn_closed_from_landing(record, *landed);
    }
  }

  stream::record_operation_event(events, stream::EventKind::SessionClosed, stream::Phase::Development,
                                 std::move(payload), {}, stream::EventOutcome::none());

  KORVEL_TRY_ASSIGN(auto session_lock, lock_session(record.token));
  // Read again under the lock so that a change stored meanwhile (a retry link) is kept.
  KORVEL_TRY_ASSIGN(Record current, read_session_record(record.token));
  current.state = SessionState::Closed;
  KORVEL_TRY(store_session_record(current));
  session_lock.release();
  // The publication lock goes before the close lock, or a close waiting on that one would find
  // this close still holding it.
  publishing->release();
  settling.release();
  run_lock->release();
  return current;
}

}  // namespace korvel::workspace
