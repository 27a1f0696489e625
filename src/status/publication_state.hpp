#pragma once
// Where a piece of work stands on its way to its base, and what would move it further.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "records/types.hpp"
#include "status/status_report.hpp"

namespace korvel::status {

enum class HostAnswer { Open, NoneOpen, Unavailable };
enum class RecordedChange { None, Recorded, RecordedAndQueued };

// `landing`: none when nothing decided it (counted as no landing).
PublicationState publication_state_code(const std::optional<LandingStatus>& landing, bool copy_chosen,
                                        std::optional<std::uint64_t> ahead, HostAnswer host, RecordedChange recorded);

// How prose names a state ("closed without landing", ...) and a provenance ("incomplete (attested)", ...).
std::string_view publication_state_phrase(PublicationState state);
std::string_view provenance_phrase(Provenance provenance);

// "a recorded landing", "the change request's number in the base", ...
std::string_view evidence_phrase(records::EvidenceTier tier);

// How many of the paths the branch's tip changed since it left the base read otherwise in the
// base; none when git cannot tell or the two share no history.
std::optional<std::size_t> paths_base_lacks(const std::filesystem::path& place, const std::string& base,
                                            const std::string& tip);

// Never fails; `command` is absent when nothing advances the work.
records::NextStep suggest_next_step(const StatusReport& report);

}  // namespace korvel::status
