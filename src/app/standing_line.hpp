#pragma once
// One standing as `change standings` prints it.

#include <string>

#include "standings/standings.hpp"

namespace korvel::app {

// "{url} — {state}; base {base}, head {branch} at {commit}, {draft}; checks {checks}".
std::string standing_line(const standings::ChangeStanding& standing);

}  // namespace korvel::app
