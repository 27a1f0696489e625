#include "workspace/session_holder.hpp"

#include "platform/system.hpp"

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
  return session_holder(std::move(record), [](std::uint32_t pid) { return platform::process_start_time(pid); });
}

}  // namespace korvel::workspace
