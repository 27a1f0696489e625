#pragma once
// Why a draft change request is held: by the session itself, or until a release lands.

#include <string>
#include <variant>

#include "error/error.hpp"
#include "records/json.hpp"

namespace korvel::host {

struct HeldDraft {
  std::string because;
  friend bool operator==(const HeldDraft&, const HeldDraft&) = default;
};

struct AwaitingReleaseDraft {
  std::string awaiting;
  std::string target;
  std::string reference;
  std::string because;
  friend bool operator==(const AwaitingReleaseDraft&, const AwaitingReleaseDraft&) = default;
};

using DraftReason = std::variant<HeldDraft, AwaitingReleaseDraft>;

// The JSON object tagged by "kind": {"kind": "held", "because"} or {"kind": "awaiting-release",
// "awaiting", "target", "reference", "because"}, keys in that order.
records::Value write_draft_reason(const DraftReason& reason);

// Every field but the release target must be non-empty and free of control characters,
// since each is printed on one line in refusals and records.
Result<void> validate_draft_reason(const DraftReason& reason);

}  // namespace korvel::host
