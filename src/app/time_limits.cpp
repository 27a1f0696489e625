#include "app/time_limits.hpp"

#include "git/runner.hpp"
#include "locks/locks.hpp"

namespace korvel::app {

Result<void> validate_time_limits() {
  KORVEL_TRY(git::timeout_setting(git::TimeoutKind::Plain));
  KORVEL_TRY(git::timeout_setting(git::TimeoutKind::Hook));
  KORVEL_TRY(locks::lock_timeout());
  return ok();
}

}  // namespace korvel::app
