#include "workspace/session_holder.hpp"

#include "workspace/liveness.hpp"

namespace korvel::workspace {

SessionHolder session_holder(HolderSource record, const StartTimeLookup& start_time_of) {
  SessionHolder& entry = record.entry;
  entry.stale = true;
  if (entry.state == SessionState::Open && record.owner_started) {
    const auto now = start_time_of(entry.owner_pid);
    entry.stale = !now || *now != *record.owner_started;
  }
  return std::move(entry);
}

SessionHolder session_holder(HolderSource record) {
  return session_holder(std::move(record), [](std::uint32_t pid) { return process_start_time(pid); });
}

SessionHolder session_holder(const Record& record) {
  return session_holder(HolderSource{
      {record.token, record.identity, record.branch, record.worktree, record.labels, record.owner_pid, record.state},
      record.owner_started});
}

}  // namespace korvel::workspace
