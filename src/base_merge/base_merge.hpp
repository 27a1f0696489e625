#pragma once
// The base-merge decision as a journal event.

#include <string>

#include "merge_path/merge_path.hpp"
#include "records/json.hpp"
#include "stream/stream.hpp"

namespace korvel::base_merge {

// {decision, because}.
records::Value decision_payload(const merge_path::BaseMergeDecision& decision);
// {branch, base, decision, because} as a "base-merge" event in the integrate phase; a journal
// failure is only a warning.
void record_base_merge_event(stream::EventStream& stream, const std::string& branch, const std::string& base,
                             const merge_path::BaseMergeDecision& decision);

}  // namespace korvel::base_merge
