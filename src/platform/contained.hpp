#pragma once
// A child whose whole tree of processes is held by a keeper: a small process between this
// program and the child that is the child subreaper of everything below it. Whatever the child
// starts, in another process group or session too, stays below the keeper, so ending the tree
// ends every process of it. The keeper ends the tree when told to, and by itself when this
// program ends for any reason (its control pipe then reaches end of file), a kill included.
// Used by platform::spawn for ProcessSpec::contain_descendants.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/fd.hpp"

namespace korvel::platform::contained {

// What the keeper reports on its status pipe: one message of two 32-bit words each.
enum Report : int { kStarted = 1, kNotStarted = 2, kExited = 3 };

struct Plan {
  std::vector<std::string> candidates;  // the program's paths to try, in order
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;  // empty: the working directory is kept
  bool own_group = false;
  // A directory the keeper removes with everything in it once the tree has ended: its parent's
  // path and its own name (both empty: none).
  std::string remove_parent, remove_name;
  int stdin_fd = -1;  // -1: the null device
  int stdout_fd = -1;
  int stderr_fd = -1;
};

struct Started {
  pid_t keeper = -1;
  pid_t child = -1;
  Fd control;  // write end: a byte ends the tree; closing it does too
  Fd status;   // read end: the reports
};

// Starts the keeper and, below it, the child. 0 with `out` filled, or the errno of the failure
// (the child's own start failure among them: the keeper has then ended and is reaped).
int start(const Plan& plan, Started& out);

// The paths a program name stands for: itself when it holds a "/", else each directory of
// `search_path` (an empty entry being the working directory) joined with it.
std::vector<std::string> candidates_for(const std::string& program, const char* search_path);

}  // namespace korvel::platform::contained
