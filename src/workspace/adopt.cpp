#include "workspace/adopt.hpp"

#include <cstdio>
#include <system_error>
#include <utility>

#include "git/history.hpp"
#include "git/merge.hpp"
#include "git/refs.hpp"
#include "git/worktrees.hpp"
#include "registry/repository_resolve.hpp"
#include "shell_words/shell_words.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "workspace/abandoned_runs.hpp"
#include "workspace/preserve_work.hpp"
#include "workspace/session_holds.hpp"
#include "workspace/session_store.hpp"

namespace fs = std::filesystem;

namespace korvel::workspace {

namespace {

std::string run_lock_of(const fs::path& run_root) { return "run:" + run_root.string(); }

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

Error closed_and_returned(std::string_view token, const Record& record) {
  return Error::InvalidInput(
      "session " + text::quoted(token) + " closed and returned slot " + std::to_string(*record.slot) + " of " +
      record.identity + ", so there is no tree of its own to re-attach to; its branch " +
      text::quoted(record.branch) + " was handed to " + record.execution_checkout.string() +
      ". Open a session pinned to that branch to continue it: `" +
      shell_words::command_line({"korvel", "session", "open", record.alias, "--branch", record.branch}) + "`");
}

Error occupied(std::string_view token, const Record& record) {
  return Error::InvalidInput("session " + text::quoted(token) + " is occupied by another process (opened by pid " +
                             std::to_string(record.owner_pid) + "); wait for it or close the session");
}

Error reclaimed(std::string_view token, const Record& record) {
  return Error::InvalidInput("session " + text::quoted(token) + " has been reclaimed: only the newest " +
                             std::to_string(kKeptAbandonedRunRoots) +
                             " abandoned sessions holding unpublished work are kept. Its branch " +
                             text::quoted(record.branch) + " was handed to " + record.execution_checkout.string() +
                             " before it went.");
}

// The worktree back on the session's branch when close (or a hand) removed it.
Result<void> recreate_worktree(const Record& record) {
  if (is_dir(record.worktree)) return {};
  KORVEL_TRY(git::prune_worktrees(record.clone));
  return git::add_worktree(record.clone, record.worktree, record.branch);
}

}  // namespace

Result<AdoptedSession> adopt_session(std::string_view token, bool tolerate_unfinished_merge) {
  KORVEL_TRY_ASSIGN(Record record, read_session_record(token));
  KORVEL_TRY_ASSIGN(bool owns, owns_its_tree(record));
  if (record.slot && !owns) return closed_and_returned(token, record);
  KORVEL_TRY_ASSIGN(stream::EventStream stream, stream::open(token));
  KORVEL_TRY_ASSIGN(std::optional<locks::LockGuard> run_lock, locks::try_lock(run_lock_of(record.run_root), true));
  if (!run_lock) return occupied(token, record);
  if (record.slot && owns) {
    // An open may have recycled the slot and let its lock go between the first test and the lock.
    KORVEL_TRY_ASSIGN(owns, owns_its_tree(record));
    if (!owns) return closed_and_returned(token, record);
  }
  if (!is_dir(record.clone)) return reclaimed(token, record);
  KORVEL_TRY(recreate_worktree(record));

  std::optional<std::string> preserved;
  KORVEL_TRY_ASSIGN(auto merge, git::has_unresolved_conflicts(record.worktree));
  if (!merge) {
    KORVEL_TRY_ASSIGN(bool dirty, git::is_dirty(record.worktree));
    if (dirty) {
      // Work someone left uncommitted is an unfinished step: kept, and marked as one.
      KORVEL_TRY_ASSIGN(workspace::PreservedSessionWork work, workspace::preserve_session_work(record, stream, true));
      preserved = std::move(work.commit);
      if (preserved) say_committed(record, *preserved, true);
    }
  } else if (!tolerate_unfinished_merge) {
    KORVEL_TRY(workspace::refuse_unfinished_merge(
        record.worktree, record.branch,
        "adopt it again with `" + shell_words::command_line({"korvel", "session", "adopt", token}) + "`"));
  }
  KORVEL_TRY_ASSIGN(Record claimed, claim_session_record(token));
  return AdoptedSession{std::move(stream), std::move(claimed), std::move(preserved)};
}

Result<std::optional<SessionToResume>> find_session_to_continue(std::string_view identity,
                                                                 const std::optional<std::string>& branch,
                                                                 std::string_view base,
                                                                 const fs::path& execution_checkout) {
  if (!branch) return std::optional<SessionToResume>();
  KORVEL_TRY_ASSIGN(std::vector<Record> records, list_session_records());
  const Record* match = nullptr;
  int matches = 0;
  for (const Record& r : records) {
    if (r.identity != identity || r.branch != *branch || r.base != base || r.state != SessionState::Open) continue;
    if (!registry::same_path(r.execution_checkout.string(), execution_checkout.string())) continue;
    if (!is_dir(r.run_root) || !is_dir(r.clone)) continue;
    match = &r;
    ++matches;
  }
  if (matches != 1) return std::optional<SessionToResume>();
  KORVEL_TRY_ASSIGN(std::optional<locks::LockGuard> lock, locks::try_lock(run_lock_of(match->run_root), true));
  if (!lock) return std::optional<SessionToResume>();
  return std::optional<SessionToResume>(SessionToResume{*match, std::move(*lock)});
}

Result<void> mark_continued_sessions(const Record& record) {
  KORVEL_TRY_ASSIGN(std::vector<Record> records, list_session_records());
  for (const Record& earlier : records) {
    if (earlier.identity != record.identity || earlier.branch != record.branch || earlier.token == record.token ||
        earlier.retried_by)
      continue;
    auto marked = [&]() -> Result<void> {
      KORVEL_TRY_ASSIGN(locks::LockGuard lock, lock_session(earlier.token));
      KORVEL_TRY_ASSIGN(Record fresh, read_session_record(earlier.token));
      // Another open may have linked it since the listing: the first continuation stays.
      if (fresh.retried_by) return {};
      fresh.retried_by = record.token;
      return store_session_record(fresh);
    }();
    if (!marked) {
      const std::string line = "korvel: warning: the session " + earlier.token + " is not recorded as continued by " +
                               record.token + ", so a report about " + text::quoted(record.branch) +
                               " cannot tell the two apart: " + marked.error().fmt() + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }
  return {};
}

}  // namespace korvel::workspace
