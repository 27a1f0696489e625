/*
 * Looks at a child's end with WNOWAIT, leaving the zombie in place so its group can still be
 * killed by id before it is reaped.
 */
#include "platform/process_group.hpp"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

namespace korvel::platform {

bool has_ended_unreaped(pid_t pid) {
  if (pid <= 0) return true;
  for (;;) {
    siginfo_t info{};
    // A child still running also returns 0 here, with si_pid left at zero.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    return true;  // not our child any more: nothing left to wait for
  }
}

int query_ended_unreaped(pid_t pid, bool& ended) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      ended = info.si_pid == pid;
      return 0;
    }
    // ECHILD goes to the caller, `ended` untouched.
    if (errno != EINTR) return errno;
  }
}

void kill_group(pid_t leader) {
  // Zero would signal the caller's own group.
  if (leader > 0) ::kill(-leader, SIGKILL);
}

}  // namespace korvel::platform
