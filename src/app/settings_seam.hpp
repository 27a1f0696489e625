#pragma once
// Stand-ins for the git layer's and the lock module's readers of their time limits, until
// those modules are on main. Each reads its variable afresh and gives the limit in seconds.

#include "error/error.hpp"

namespace korvel::app::seam {

Result<double> git_timeout_setting(bool hook);
Result<double> lock_timeout();

}  // namespace korvel::app::seam
