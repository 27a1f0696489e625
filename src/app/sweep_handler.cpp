// `korvel sweep`: the sweep report as prose, or as one JSON object whose every member is always
// written.

#include <string>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "app/sweep_handler.hpp"
#include "records/json.hpp"
#include "retire/report_json.hpp"
#include "sweep/command.hpp"
#include "sweep/sweep_prose.hpp"
#include "workspace/retention.hpp"

namespace korvel::app {

namespace {

using records::JsonWriter;

void path_member(JsonWriter& w, const char* key, const std::filesystem::path& path) {
  w.key(key);
  (void)w.path_string(path.string());  // the writer keeps the failure, which finish() answers
}

void string_member(JsonWriter& w, const char* key, std::string_view text) {
  w.key(key);
  w.string(text);
}

void uint_member(JsonWriter& w, const char* key, std::uint64_t n) {
  w.key(key);
  w.uint(n);
}

}  // namespace

records::JsonResult<std::string> sweep_report_json(const sweep::SweepReport& r) {
  JsonWriter w;
  w.begin_object();
  uint_member(w, "schema_version", 1);
  string_member(w, "verb", "korvel sweep");
  w.key("dry_run");
  w.boolean(r.dry_run);
  w.key("min_age_hours");
  w.floating((static_cast<double>(r.min_age.seconds) + static_cast<double>(r.min_age.nanos) / 1e9) / 3600.0);
  path_member(w, "root", r.root);

  std::uint64_t examined_roots = 0;
  w.key("examined");
  w.begin_array();
  for (const auto& f : r.examined) {
    w.begin_object();
    string_member(w, "family", f.family);
    path_member(w, "path", f.path);
    w.key("roots");
    if (f.roots) {
      w.uint(*f.roots);
      examined_roots += *f.roots;
    } else {
      w.null();
    }
    w.key("unreadable");
    w.begin_array();
    for (const auto& m : f.unreadable) w.string(m);
    w.end_array();
    w.end_object();
  }
  w.end_array();

  w.key("not_examined");
  w.begin_array();
  for (const auto& u : r.not_examined) {
    w.begin_object();
    string_member(w, "family", u.family);
    path_member(w, "path", u.path);
    string_member(w, "reason", u.reason);
    string_member(w, "owner", u.owner);
    w.end_object();
  }
  w.end_array();

  std::uint64_t reclaimed_bytes = 0;
  w.key("reclaimed");
  w.begin_array();
  for (const auto& c : r.reclaimed) {
    w.begin_object();
    path_member(w, "path", c.path);
    uint_member(w, "bytes", c.bytes);
    w.key("processes");
    w.begin_array();
    for (auto pid : c.processes) w.integer(static_cast<std::int32_t>(pid));
    w.end_array();
    w.end_object();
    reclaimed_bytes += c.bytes;
  }
  w.end_array();

  w.key("retained");
  w.begin_array();
  for (const auto& k : r.retained) {
    w.begin_object();
    path_member(w, "path", k.path);
    string_member(w, "why", workspace::retention_reason_text(k.why));
    w.end_object();
  }
  w.end_array();

  w.key("session_records");
  w.begin_array();
  for (const auto& s : r.session_records) {
    w.begin_object();
    path_member(w, "path", s.path);
    string_member(w, "session", s.session);
    string_member(w, "branch", s.branch);
    string_member(w, "why", sweep::age_floor_text(s.disposition, r.dry_run));
    w.end_object();
  }
  w.end_array();

  w.key("finished_branches");
  if (r.finished_branches) retire::write_finished_branches_report(w, *r.finished_branches);
  else w.null();

  w.key("totals");
  w.begin_object();
  uint_member(w, "examined_roots", examined_roots);
  uint_member(w, "reclaimed", r.reclaimed.size());
  uint_member(w, "reclaimed_bytes", reclaimed_bytes);
  uint_member(w, "retained", r.retained.size());
  w.end_object();
  w.end_object();
  return std::move(w).finish();
}

HandlerResult sweep(const cli::SweepArgs& args) {
  KORVEL_TRY_ASSIGN(sweep::SweepReport report, sweep::sweep_command(args.dry_run, args.min_age_hours));
  if (args.format == cli::ReportFormat::Json) {
    auto text = sweep_report_json(report);
    if (!text.ok()) return json_result_error(text.error());
    out_line(*text);
    return ExitByte{0};
  }
  out_line(sweep::render_report(report));
  return ExitByte{0};
}

}  // namespace korvel::app
