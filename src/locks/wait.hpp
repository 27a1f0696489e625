#pragma once
// A bounded wait for a whole-file lock on a handle, for a caller that keeps its own file (a
// journal stream) rather than a named lock.

#include <optional>
#include <string>

#include "platform/fd.hpp"

namespace korvel::locks {

// Waits on a lock thread for at most `timeout_seconds` for the exclusive lock on the handle: the
// handle when granted, nothing when the time ran out. Writes nothing into the file. A wait that
// lasts says so on standard error, naming `what` it waits for.
std::optional<platform::Fd> wait_exclusive(platform::Fd handle, double timeout_seconds, const std::string& what);

}  // namespace korvel::locks
