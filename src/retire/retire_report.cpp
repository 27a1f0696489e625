#include "retire/retire_report.hpp"

#include <fmt/format.h>

#include "ids/ids.hpp"
#include "naming/naming.hpp"
#include "shell_words/shell_words.hpp"

namespace korvel::retire {

namespace {

template <class Map>
std::string labels_text(const Map& labels) {
  std::string out;
  for (const auto& [k, v] : labels) out += (out.empty() ? "" : ", ") + k + "=" + v;
  return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

std::string failed_text(const std::vector<FailedHolder>& failed) {
  std::string out;
  for (const auto& f : failed)
    out += fmt::format("{}{} {} ({})", out.empty() ? "" : "; ", records::word(f.kind), f.location, f.error);
  return out;
}

}  // namespace

std::string verdict_label(const AnyRetirement& v) {
  std::string out(records::word(v.klass));
  if (!v.reason) return out;
  out += fmt::format(" / {}", records::word(*v.reason));
  if (v.cause) out += fmt::format(": {} failed for {}: {}", v.cause->operation, v.cause->subject, v.cause->error);
  return out;
}

std::string proof_text(const RetirementProof& proof) {
  if (const auto* m = std::get_if<records::MergedChangeRequest>(&proof))
    return fmt::format("merged-change-request — {} merged at head {}", m->change_url, m->head);
  if (const auto* r = std::get_if<records::RecordedLanding>(&proof))
    return fmt::format("recorded-landing — {} landed, and nothing after it changes content", r->commit);
  const auto& c = std::get<records::ContentIdentical>(proof);
  return fmt::format("content-identical — every path its commits changed reads the same on {}", c.base_commit);
}

std::string holders_text(const std::vector<BranchHolder>& holders) {
  std::string out;
  for (const auto& h : holders) out += fmt::format("{}{} {}", out.empty() ? "" : "; ", records::word(h.kind), h.location);
  return out;
}

std::string format_labels(const std::map<std::string, std::string, std::less<>>& labels) { return labels_text(labels); }
std::string format_labels(const std::map<std::string, std::string>& labels) { return labels_text(labels); }

std::vector<std::string> evidence_lines(const AnyRetirement& v) {
  std::vector<std::string> out;
  if (v.proof) out.push_back("proof: " + proof_text(*v.proof));
  if (v.superseded_by) {
    out.push_back(fmt::format("superseded by {} (landed at {})", v.superseded_by->branch, v.superseded_by->landing));
    if (!v.superseded_by->labels.empty()) out.push_back("labels: " + format_labels(v.superseded_by->labels));
  }
  if (!v.differing_paths.empty())
    out.push_back(fmt::format("differs from {} in: {}", v.base, joined(v.differing_paths, ", ")));
  if (!v.content_free_commits.empty())
    out.push_back("content-free commits at its tip: " + joined(v.content_free_commits, ", "));
  for (const auto& h : v.holders) out.push_back(fmt::format("held in {} {}", records::word(h.kind), h.location));
  return out;
}

std::vector<std::string> report_retirement(const RetirementReport& report, std::string_view command) {
  const AnyRetirement& v = report.verdict;
  const std::string subject = fmt::format("{} of {}", v.branch, v.identity);
  const std::string label = verdict_label(v);
  const std::string suggested_repo =
      fmt::format("{} --repo {}", shell_words::quote(v.branch), shell_words::quote(v.identity));
  std::vector<std::string> lines;
  switch (report.outcome) {
    case RetirementOutcome::WouldRetire:
      lines.push_back(fmt::format(
          "would retire: {} ({}) would be deleted from {}. Nothing was changed: this was a rehearsal", subject, label,
          holders_text(report.deleted)));
      break;
    case RetirementOutcome::Retired:
      lines.push_back(fmt::format("retired: {} ({}) was deleted from {}", subject, label, holders_text(report.deleted)));
      break;
    case RetirementOutcome::AlreadyRetired:
      lines.push_back(fmt::format(
          "already retired: nothing on this host holds {} any more, and its retirement ({}) is recorded", subject,
          label));
      break;
    case RetirementOutcome::Kept:
      lines.push_back(
          fmt::format("refused: {} is {}, which `korvel {}` does not delete; nothing was deleted", subject, label, command));
      break;
    case RetirementOutcome::Incomplete: {
      std::vector<std::string> steps;
      if (rerun_finishes(report)) steps.push_back(fmt::format("Re-run `korvel {} {}` once that is fixed", command, suggested_repo));
      for (auto& step : left_behind_steps(report)) steps.push_back(std::move(step));
      lines.push_back(fmt::format("retired in part: {} ({}) was deleted from {} and not from {}. {}", subject, label,
                                  report.deleted.empty() ? std::string("nowhere") : holders_text(report.deleted),
                                  failed_text(report.failed), joined(steps, ". ")));
      break;
    }
  }
  if (report.outcome == RetirementOutcome::Kept && !report.why.empty()) lines.push_back("  " + report.why);
  for (const auto& line : evidence_lines(v)) lines.push_back("  " + line);
  if (report.outcome == RetirementOutcome::Kept && v.klass == RetirementClass::SupersededWithChanges)
    lines.push_back(fmt::format(
        "  it differs from {} only in what the retry that superseded it replaced: `korvel reclaim {}` discards that "
        "and deletes it",
        v.base, suggested_repo));
  // A rehearsal changed nothing, so it speaks of what the retirement would do.
  const bool rehearsal = report.outcome == RetirementOutcome::WouldRetire;
  for (const auto& s : report.slots_returned) lines.push_back((rehearsal ? "  would return slot " : "  returned slot ") + s);
  for (const auto& r : report.run_roots_removed)
    lines.push_back((rehearsal ? "  would remove run root " : "  removed run root ") + r);
  for (const auto& t : report.sessions_closed)
    lines.push_back((rehearsal ? "  would close session " : "  closed session ") + t);
  return lines;
}

bool rerun_finishes(const RetirementReport& report) { return report.failed.size() > report.left_behind.size(); }

std::vector<std::string> left_behind_steps(const RetirementReport& report) {
  std::vector<std::string> steps;
  for (const auto& left : report.left_behind)
    steps.push_back(fmt::format("Once what stopped its deletion is cleared, `{}` finishes it",
                                shell_words::command_line({"rm", "-rf", "--", left})));
  return steps;
}

std::string summary_line(const RetirementReport& report) {
  const AnyRetirement& v = report.verdict;
  std::string failures;
  if (!report.failed.empty()) {
    failures = "; not deleted from ";
    bool first = true;
    for (const auto& f : report.failed) {
      failures += fmt::format("{}{} ({})", first ? "" : "; ", f.location, f.error);
      first = false;
    }
  }
  return fmt::format("{} [{}] — {}: {}{}", v.branch, v.identity, outcome_word(report.outcome),
                     v.proof ? proof_text(*v.proof) : verdict_label(v), failures);
}

AnyRetirement keep_verdict(const Census& census, const std::string& branch, KeepReason reason,
                           const std::vector<BranchCopy>& copies) {
  AnyRetirement v;
  v.klass = RetirementClass::Keep;
  v.reason = reason;
  v.identity = census.identity();
  v.branch = branch;
  v.tip = copies.empty() ? std::string() : copies.front().tip;
  v.base = census.base.value_or("");
  v.holders = branch_holders_of(census, copies);
  return v;
}

AnyRetirement unknown_verdict(const Census& census, const std::string& branch, UnknownCause cause,
                              const std::vector<BranchCopy>& copies) {
  AnyRetirement v = keep_verdict(census, branch, KeepReason::Unknown, copies);
  v.cause = std::move(cause);
  return v;
}

}  // namespace korvel::retire
