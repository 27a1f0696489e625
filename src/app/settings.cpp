/*
 * Reads the three time limits only to check them, stopping at the first bad one.
 */
#include "app/settings.hpp"

#include "app/settings_seam.hpp"

namespace korvel::app {

Result<void> validate_time_limits() {
  KORVEL_TRY(seam::git_timeout_setting(false));
  KORVEL_TRY(seam::git_timeout_setting(true));
  KORVEL_TRY(seam::lock_timeout());
  return ok();
}

}  // namespace korvel::app
