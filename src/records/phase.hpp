#pragma once
// The phase of the work an event belongs to. Records carry it, so it sits below the journal,
// which gives its words.

#include <cstdint>

namespace korvel::records {

enum class Phase : std::uint8_t { Development, Integrate, Review, Release };

}  // namespace korvel::records
