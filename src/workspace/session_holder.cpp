#include "workspace/session_holder.hpp"

#include "workspace/in_use.hpp"

namespace korvel::workspace {

SessionHolder session_holder(const Record& record) {
  SessionHolder entry{record.token, record.identity, record.branch, record.worktree,
                      record.labels, record.owner_pid, record.state};
  // Live is in use, as every path that takes or removes the session judges it: an agent's owner
  // exits with each command, so its owner alone would call every agent's session stale.
  entry.stale = record.state != SessionState::Open || !session_in_use_now(record);
  return entry;
}

}  // namespace korvel::workspace
