#include "retire/report_json.hpp"

#include "records/members.hpp"
#include "retire/retirement_vocabulary.hpp"

namespace korvel::retire {

namespace {

void paths(records::JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key);
  w.begin_array();
  for (const auto& p : list) (void)w.path_string(p);  // the writer keeps the failure
  w.end_array();
}

void strings(records::JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key);
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

}  // namespace

void write_retirement_report(records::JsonWriter& w, const RetirementReport& report) {
  w.begin_object();
  any_retirement_members(w, report.verdict);
  w.key("outcome");
  w.string(outcome_word(report.outcome));
  records::json_field_holders(w, "deleted", report.deleted);
  w.key("failed");
  w.begin_array();
  for (const auto& f : report.failed) {
    w.begin_object();
    records::json_field_holder_kind(w, f.kind);
    records::json_field_str(w, "location", f.location);
    records::json_field_str(w, "error", f.error);
    w.end_object();
  }
  w.end_array();
  paths(w, "slots_returned", report.slots_returned);
  paths(w, "run_roots_removed", report.run_roots_removed);
  strings(w, "sessions_closed", report.sessions_closed);
  w.key("derivation");
  w.string(derivation_word(report.derivation));
  w.end_object();
}

void write_finished_branches_report(records::JsonWriter& w, const FinishedBranchesReport& report) {
  w.begin_object();
  w.key("dry_run");
  w.boolean(report.dry_run);
  w.key("examined");
  w.begin_array();
  for (const auto& r : report.examined) write_retirement_report(w, r);
  w.end_array();
  w.end_object();
}

records::JsonResult<std::string> retirement_report_json(const RetirementReport& report) {
  records::JsonWriter w;
  write_retirement_report(w, report);
  return std::move(w).finish();
}

records::JsonResult<std::string> finished_branches_report_json(const FinishedBranchesReport& report) {
  records::JsonWriter w;
  write_finished_branches_report(w, report);
  return std::move(w).finish();
}

}  // namespace korvel::retire
