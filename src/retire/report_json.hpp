#pragma once
// The JSON answers of retirement: one branch's report, and the retire-finished pass's report of
// many. Every member is always written, in its order; absent values as null, empty lists as [].

#include <string>

#include "records/json.hpp"
#include "retire/options.hpp"
#include "retire/retire_finished.hpp"

namespace korvel::retire {

// Fails (the writer marked failed) only when a returned slot or removed run root path is not UTF-8.
void write_retirement_report(records::JsonWriter& w, const RetirementReport& report);
void write_finished_branches_report(records::JsonWriter& w, const FinishedBranchesReport& report);

records::JsonResult<std::string> retirement_report_json(const RetirementReport& report);
records::JsonResult<std::string> finished_branches_report_json(const FinishedBranchesReport& report);

}  // namespace korvel::retire
