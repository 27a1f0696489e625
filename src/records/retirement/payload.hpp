#pragma once
// The payload of a branch-retired event: what the verdict said of the branch, how and why it
// was retired, and what the retirement deleted, failed to delete, returned, removed and closed.

#include "records/fold/recorded.hpp"
#include "records/retirement/retirement_records.hpp"

namespace korvel::records::retirement {

using RetiredPayload = records::fold::RetiredPayload;

// One JSON object with the fifteen members in declared order; fails only when a returned slot
// or a removed run root is not valid UTF-8 ("path contains invalid UTF-8 characters").
JsonResult<Value> retired_payload_to_json(const RetiredPayload& payload);
// The payload of a branch-retired event, as the journal parsed it.
JsonResult<RetiredPayload> read_retired_payload(const Value& payload);

}  // namespace korvel::records::retirement
