#pragma once
// The JSON answer of `korvel sweep`.

#include <string>

#include "records/json.hpp"
#include "sweep/sweep_report.hpp"

namespace korvel::app {

// Every member in its order, always written; fails when a path is not UTF-8.
records::JsonResult<std::string> sweep_report_json(const sweep::SweepReport& report);

}  // namespace korvel::app
