#pragma once
// The answer of one branch's retirement, shared by the commands that retire a branch.

#include <string_view>

#include "app/handlers.hpp"
#include "retire/options.hpp"

namespace korvel::app {

// Writes the JSON answer or the prose lines and gives the exit byte: 4 when the branch was kept,
// 1 when it was retired only in part, 0 otherwise.
HandlerResult print_retirement(bool json, const retire::RetirementReport& report, std::string_view command);

}  // namespace korvel::app
