#pragma once
// Ending what a child left behind in its process group. A child started in a group of its own
// (ProcessSpec::own_process_group) leads that group; while the leader has ended but is not yet
// reaped, the group's id cannot be taken by another process, so ending the group then reaches
// only what the child started.

#include <sys/types.h>

namespace korvel::platform {

// True once the child has ended; it stays unreaped (Child::wait reaps it later).
bool has_ended_unreaped(pid_t pid);
// The same question with its failure kept: 0 with `ended` set, or the errno of the query.
int query_ended_unreaped(pid_t pid, bool& ended);
// SIGKILL to every process of the group led by `leader`.
void kill_group(pid_t leader);

}  // namespace korvel::platform
