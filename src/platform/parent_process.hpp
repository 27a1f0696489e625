#pragma once
// The process that started this one.

#include <cstdint>

namespace korvel::platform {

// Its id, 0 when it cannot be told.
std::uint32_t parent_pid();

}  // namespace korvel::platform
