/*
 * Turns a finished SweepReport into the text a person reads. render_report walks the report in a
 * fixed order of sections, using size_text for byte counts and age_floor_text for the fate of each
 * session record. The dry-run flag changes some wording and adds one line, so a rehearsal and a
 * real sweep show the same sections.
 */
#include "sweep/sweep_prose.hpp"

#include <fmt/format.h>

#include "gate_run/duration_words.hpp"
#include "retire/retire_report.hpp"

namespace korvel::sweep {

std::string size_text(std::uint64_t bytes) {
  // The unit is chosen on the exact count, before rounding to one decimal: 1500 gives "1.5 kB" and
  // 2500000 gives "2.5 MB".
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  if (bytes < 1000000) return fmt::format("{:.1f} kB", static_cast<double>(bytes) / 1e3);
  if (bytes < 1000000000) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

std::string age_floor_text(const RecordDisposition& disposition, bool dry_run) {
  // dry_run matters for this outcome alone; the two kept outcomes read the same in a rehearsal.
  if (std::holds_alternative<Forgotten>(disposition)) return dry_run ? "would be forgotten" : "forgotten";
  if (const auto* y = std::get_if<KeptYoung>(&disposition))
    return "kept: it was written " + gate_run::duration_words(y->age_seconds) + " ago, inside the " +
           gate_run::duration_words(y->floor_seconds) + " the age floor leaves alone";
  // std::get throws on any other alternative, and after the two tests above only NotRemovable is
  // left. A new alternative in RecordDisposition needs its own branch before this line.
  return "kept: this host would not remove it: " + std::get<NotRemovable>(disposition).message;
}

std::string render_report(const SweepReport& r) {
  // The total is summed from the same entries that are listed under "Reclaimed:", so the headline
  // and the list agree.
  std::uint64_t bytes = 0;
  for (const auto& w : r.reclaimed) bytes += w.bytes;
  std::string out = fmt::format("korvel sweep: {} {} workspace(s), {}, keeping anything written inside the last {}.\n",
                                r.dry_run ? "would reclaim" : "reclaimed", r.reclaimed.size(), size_text(bytes),
                                gate_run::duration_words(r.min_age.seconds));
  if (r.dry_run) out += "Nothing was removed: this was a rehearsal.\n";
  out += "Families examined:\n";
  for (const auto& f : r.examined) {
    // An absent count is not the same as zero: a family directory that exists but is empty of
    // roots prints "0 run root(s)".
    if (f.roots) out += fmt::format("  {} \u2014 {} run root(s) in {}\n", f.family, *f.roots, f.path.string());
    else out += fmt::format("  {} \u2014 nothing has cut a run root at {} yet\n", f.family, f.path.string());
    for (const auto& m : f.unreadable) out += "    \u2026and one entry of it this sweep could not examine: " + m + "\n";
  }
  out += "Families not examined:\n";
  if (r.not_examined.empty()) out += "  none\n";
  for (const auto& u : r.not_examined)
    out += fmt::format("  {} \u2014 {}\n    {}, reached by {}\n", u.path.string(), u.reason, u.family, u.owner);
  out += "Reclaimed:\n";
  if (r.reclaimed.empty()) out += "  none\n";
  for (const auto& w : r.reclaimed) out += fmt::format("  {} \u2014 {}\n", w.path.string(), size_text(w.bytes));
  out += "Retained:\n";
  if (r.retained.empty()) out += "  none\n";
  for (const auto& w : r.retained)
    out += fmt::format("  {} \u2014 {}\n", w.path.string(), workspace::retention_reason_text(w.why));
  out += "Session records with nothing left behind them:\n";
  if (r.session_records.empty()) out += "  none\n";
  for (const auto& s : r.session_records)
    out += fmt::format("  {} \u2014 the session {} on {}, {}\n", s.path.string(), s.session, s.branch,
                       age_floor_text(s.disposition, r.dry_run));
  out += "Finished branches:\n";
  // Three cases are told apart: no report at all, a report with no branches, and a list. The
  // absent case has to come first because the later tests dereference the optional.
  if (!r.finished_branches) out += "  not examined\n";
  else if (r.finished_branches->examined.empty()) out += "  none\n";
  else
    for (const auto& branch : r.finished_branches->examined) out += "  " + retire::summary_line(branch) + "\n";
  out += fmt::format(
      "This answers for the publication and recovery workspaces korvel owns under {}, for the session records beside "
      "them, for the finished branches of the registered identities, and for nothing else on this host.",
      r.root.string());
  return out;
}

}  // namespace korvel::sweep
