#pragma once
// Who holds a named lock, as its file says.

#include <string>
#include <string_view>

namespace korvel::locks {

// What the named lock's file says of its holder ("pid=…"), or "unknown owner".
std::string holder_of(std::string_view name);

}  // namespace korvel::locks
