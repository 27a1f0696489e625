#pragma once

#include <cstdint>

namespace korvel::workspace {

// Whether a session record is open or closed ("open", "closed").
enum class SessionState : std::uint8_t { Open, Closed };

}  // namespace korvel::workspace
