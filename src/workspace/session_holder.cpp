#include "workspace/session_holder.hpp"

#include "workspace/liveness.hpp"

namespace korvel::workspace {

SessionHolder session_holder(HolderSource record, const StartTimeLookup& start_time_of) {
  bool stale = true;
  if (record.state == SessionState::Open && record.owner_started) {
    const auto now = start_time_of(record.owner_pid);
    stale = !now || *now != *record.owner_started;
  }
  return SessionHolder{std::move(record.token),    std::move(record.identity), std::move(record.branch),
                       std::move(record.worktree), std::move(record.labels),   record.owner_pid,
                       record.state,               stale};
}

SessionHolder session_holder(HolderSource record) {
  return session_holder(std::move(record), [](std::uint32_t pid) { return process_start_time(pid); });
}

SessionHolder session_holder(const Record& record) {
  return session_holder(HolderSource{record.token, record.identity, record.branch, record.worktree, record.labels,
                                     record.owner_pid, record.owner_started, record.state});
}

}  // namespace korvel::workspace
