#include "workspace/session_resume.hpp"

#include <utility>

#include <fmt/format.h>

#include "base_merge/base_merge.hpp"
#include "git/merge.hpp"
#include "git/refs.hpp"
#include "git/worktrees.hpp"
#include "shell_words/shell_words.hpp"
#include "text/quote.hpp"
#include "workspace/in_use.hpp"
#include "workspace/run_clone_upkeep.hpp"
#include "workspace/placement.hpp"
#include "workspace/opened_payload.hpp"
#include "workspace/session_store.hpp"

namespace korvel::workspace {

namespace {

// The request's labels set on the stored record under its lock.
Result<Record> add_labels(const Record& record, const LabelMap& labels) {
  if (labels.empty()) return record;
  KORVEL_TRY_ASSIGN(locks::LockGuard lock, lock_session(record.token));
  KORVEL_TRY_ASSIGN(Record fresh, read_session_record(record.token));
  for (const auto& [key, value] : labels) fresh.labels[key] = value;
  KORVEL_TRY(store_session_record(fresh));
  return fresh;
}

}  // namespace

Result<OpenedSession> resume_session(const registry::Registry& registry, const registry::ResolvedRepository& repository,
                                     const SessionOpenArgs& request, SessionToResume session, bool stack_base) {
  // A session is its agent's until that agent closes it, asked as every path that takes or
  // removes a session asks it: agents run each command from a shell that exits at once, so a
  // second caller on the same branch is not told apart from the first by its processes alone.
  if (auto use = in_use_by_another(session.record)) {
    session.run_lock.release();
    return Error::InvalidInput(fmt::format(
        "session {} on {} is in use: {}. It stays its agent's until that agent closes it; wait for that, or open a "
        "session on another branch. The agent whose session it is takes it up again with `{}`",
        text::quoted(session.record.token), text::quoted(session.record.branch), in_use_text(*use),
        shell_words::command_line({"korvel", "session", "adopt", session.record.token})));
  }
  auto adopted = adopt_session(session.record.token, !request.refuse_conflicts);
  // The adopt holds its own lease now (or failed); the search's lease has done its work.
  session.run_lock.release();
  if (!adopted) return std::move(adopted).error();
  Record record = std::move(adopted->record);
  stream::EventStream stream = std::move(adopted->stream);

  std::optional<MergeConflict> conflict;
  KORVEL_TRY_ASSIGN(auto merge, git::has_unresolved_conflicts(record.worktree));
  if (merge) {
    KORVEL_TRY_ASSIGN(std::string head, git::head_commit(record.worktree));
    conflict = MergeConflict{merge->paths, merge->merge_head, std::move(head)};
  }
  KORVEL_TRY_ASSIGN(record, add_labels(record, request.labels));
  stream::with_label(stream, "identity", record.identity);

  KORVEL_TRY(fetch_for_session(record.execution_checkout, stream));
  KORVEL_TRY_ASSIGN(git::OriginRefresh refresh,
                    git::refresh_session_tracking(record.execution_checkout, record.clone, record.base,
                                                                  record.branch));
  warn_base_not_carried(refresh, record.base, record.worktree, record.execution_checkout);

  std::optional<merge_path::BaseMergeDecision> decision;
  if (!conflict) {
    KORVEL_TRY_ASSIGN(ResumeMerge step,
                      merge_base_on_resume(registry, repository, record, !request.refuse_conflicts));
    decision = std::move(step.decision);
    conflict = std::move(step.conflict);
  }
  // A stack base's own merge step concludes a merge with nothing unmerged, or says why it will not.
  if (conflict && !(stack_base && conflict->paths.empty())) warn_merge_in_progress(record, *conflict);

  records::Value payload = session_opened_payload(record, OpenedMark::Reused, false, std::nullopt, opened_conflict(conflict));
  if (decision) payload.set("base_merge", base_merge::decision_payload(*decision));
  stream::record_operation_event(stream, journal::EventKind::SessionOpened, records::Phase::Development,
                                 std::move(payload), {}, journal::EventOutcome::none());
  return OpenedSession{std::move(record), std::move(stream), std::move(conflict), false};
}

}  // namespace korvel::workspace
