#pragma once
// Reading a number of seconds from the environment, as every checks and grace setting is read.

#include <optional>
#include <string_view>

#include "error/error.hpp"

namespace korvel::numtext {

// A seconds setting from the environment: none when unset, else a finite number above zero
// and at most 1000000000.
Result<std::optional<double>> seconds_setting(std::string_view name);

}  // namespace korvel::numtext
