#pragma once
// Retirement records turned into text (the report's lines, a one-line summary and their pieces),
// the two builders of kept verdicts, and the journal stream of one branch.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "retire/branch_stream.hpp"
#include "retire/census.hpp"
#include "retire/copies.hpp"
#include "retire/options.hpp"
#include "stream/stream.hpp"

namespace korvel::retire {

// "{class}", "{class} / {reason}" or "{class} / {reason}: {operation} failed for {subject}: {error}".
std::string verdict_label(const AnyRetirement& verdict);
std::string proof_text(const RetirementProof& proof);
// The verdict's proof, supersession, differing paths, content-free commits and holders.
std::vector<std::string> evidence_lines(const AnyRetirement& verdict);
// "{kind} {location}" joined by "; ".
std::string holders_text(const std::vector<BranchHolder>& holders);
// "{key}={value}" in ascending key order, joined by ", ".
std::string format_labels(const std::map<std::string, std::string, std::less<>>& labels);
std::string format_labels(const std::map<std::string, std::string>& labels);

// The prose lines of a report, without line ends. Every word of a suggested command (branch,
// identity) is quoted for a POSIX shell.
std::vector<std::string> report_retirement(const RetirementReport& report, std::string_view command);
std::string summary_line(const RetirementReport& report);
// Whether running the retirement again finishes what it left: a holder that still holds the
// branch, which a place left behind half-deleted no longer does.
bool rerun_finishes(const RetirementReport& report);
// What finishes each place left behind half-deleted, one sentence each.
std::vector<std::string> left_behind_steps(const RetirementReport& report);

AnyRetirement keep_verdict(const Census& census, const std::string& branch, KeepReason reason,
                           const std::vector<BranchCopy>& copies);
AnyRetirement unknown_verdict(const Census& census, const std::string& branch, UnknownCause cause,
                              const std::vector<BranchCopy>& copies);

}  // namespace korvel::retire
