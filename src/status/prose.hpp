#pragma once
// The status report as text for a person at a terminal: fixed sections, one field a line.

#include <string>

#include "status/status_report.hpp"

namespace korvel::status {

// Every line, the last included, ends with a line feed. Texts the host supplies (check names,
// statuses, conclusions, addresses, reasons) have their control characters escaped, so a
// check cannot move the cursor or forge a line of this report.
std::string write_status_prose(const StatusReport& report);

}  // namespace korvel::status
