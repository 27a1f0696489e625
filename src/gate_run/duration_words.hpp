#pragma once
// A duration as people read it in messages: its largest whole units, never more than two.

#include <cstdint>
#include <string>

namespace korvel::gate_run {

// "{s} second(s)" below a minute, "{m} minute(s)" below an hour, else "{h} hour(s)" with
// " {m} minute(s)" after it when a minute or more is left over; spare seconds are dropped.
std::string duration_words(std::uint64_t seconds);

}  // namespace korvel::gate_run
