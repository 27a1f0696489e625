#pragma once
// The stream summary: one journal stream folded into the facts the rest of the program asks
// about (which repository and branch it speaks of, per change request its opening and landing,
// the newest draft, lifting, description, preservation, push and retirement, every supersession).
// The fold never fails: what it cannot use becomes a warning text for the caller or is passed over.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/fold/recorded.hpp"
#include "records/json.hpp"

namespace korvel::status {

using records::fold::Recorded;
using StreamSummary = records::fold::Recorded;
using ChangeKey = records::fold::ProofScope;

// Folds {streams_dir}/{name}.ndjson; warnings are appended to `warnings`.
Recorded fold_event_stream(const std::filesystem::path& streams_dir, std::string_view name,
                           std::vector<std::string>& warnings);

// The payload's top-level member when it is a string of at least one character.
std::optional<std::string> payload_text(const records::Value& payload, std::string_view member);
// The name back when git accepts it as a branch name.
std::optional<std::string> checked_branch_name(std::string_view name);
// The stamp back when it is exactly "0000-00-00T00:00:00.000Z" in form and a real UTC moment.
std::optional<std::string> parse_envelope_stamp(std::string_view stamp);

// A branch-retired event's payload read as the retirement record; nothing when it does not read.
std::optional<records::fold::RetiredPayload> fold_retired_payload(const records::Value& payload);
// An absolute URL whose scheme is http or https.
bool is_web_url(std::string_view text);

}  // namespace korvel::status
