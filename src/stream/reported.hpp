#pragma once
// Appending an event when the caller must know whether it was written.

#include "stream/stream.hpp"

namespace korvel::stream {

// record_operation_event, answering true when the event is in the stream (a failure is warned
// about as there).
bool record_operation_event_reported(EventStream& s, EventKind kind, std::optional<Phase> phase, Value payload,
                                     std::vector<ArtifactRef> artifacts, EventOutcome outcome);

}  // namespace korvel::stream
