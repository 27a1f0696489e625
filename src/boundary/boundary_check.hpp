#pragma once
// The boundary check's entry points, for every writer that can reach a public destination:
// the destination is looked up first, and only a public one is searched. A refusal is a
// gate-failed error, an undecided check an invalid-input error; both name only the surface or
// the reason and say where the private evidence was recorded.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boundary/derive/terms.hpp"
#include "boundary/verdict.hpp"
#include "error/error.hpp"
#include "registry/visibility.hpp"

namespace korvel::boundary {

// Writes the findings to a new evidence file ({home}/boundary/evidence/{unique}.json, created
// 0600 in a 0700 directory) and returns its path.
Result<std::filesystem::path> write_evidence(const Findings& findings);
// The evidence text: a pretty JSON array, no final newline.
std::string evidence_json(const Findings& findings);
// Appends one line of measurements to KORVEL_BOUNDARY_DIAGNOSTICS when it is set; warns on failure.
void write_diagnostics(std::string_view check, VerdictKind verdict, const BoundaryStats& stats);
std::string diagnostics_line(std::string_view check, VerdictKind verdict, const BoundaryStats& stats);

// Pass, or the refusal or unavailability with the evidence note.
Result<void> refusal_with_evidence(const BoundaryVerdict& verdict, const Findings& findings);

// A refusal of where a publication would go rather than of what it carries, ending as every
// refusal does: `sentence` names no repository or path; the identity it judged and `detail`,
// which names the rest, are recorded privately as one entry of kind "destination".
Error destination_refusal(std::string_view sentence, std::string_view identity, std::string_view detail);

// A refusal's message with `clause` said before its ending ("Nothing was written to the remote"
// and the evidence note), which stays last.
std::string saying_before_ending(std::string_view message, std::string_view clause);

// What the installed rules declare for a repository.
registry::DeclaredVisibility rules_declared_visibility();

// Free texts about to be written to the host, as (surface, text) pairs in order.
using Fields = std::vector<std::pair<Surface, std::string>>;
Result<void> check_fields(const registry::HostOpener& host, std::string_view destination, const Fields& fields,
                          const TermScope& scope,
                          const registry::DeclaredVisibility& declared = rules_declared_visibility());

}  // namespace korvel::boundary
