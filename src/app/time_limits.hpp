#pragma once
// The three time-limit settings the dispatcher validates before any command runs.

#include "error/error.hpp"

namespace korvel::app {

// KORVEL_GIT_TIMEOUT, then KORVEL_GIT_HOOK_TIMEOUT, then KORVEL_LOCK_TIMEOUT_SECONDS: the first
// invalid one is the error; the values themselves are dropped.
Result<void> validate_time_limits();

}  // namespace korvel::app
