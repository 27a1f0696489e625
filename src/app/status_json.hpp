#pragma once
// The status report as one compact JSON object (no line feed): its parts in their order, the
// optional ones left out when absent.

#include <string>

#include "records/json.hpp"
#include "status/status_report.hpp"

namespace korvel::app {

records::JsonResult<std::string> status_report_json(const status::StatusReport& report);

}  // namespace korvel::app
