#pragma once
// Reading a number of seconds from the environment, as every checks and grace setting is read.

#include <optional>
#include <string_view>

#include "error/error.hpp"

namespace korvel::numtext {

// The number a seconds setting holds: its text (invalid sequences replaced) trimmed of white space
// and read as a decimal number, an overflow as infinity; none when it is no number. Every seconds
// setting is read through it, each then bounding the number as its own setting does.
std::optional<double> seconds_number(std::string_view value);

// "{name} must be a number of seconds, not {value, quoted}".
Error not_seconds(std::string_view name, std::string_view value);

// A seconds setting from the environment: none when unset, else a finite number above zero
// and at most 1000000000.
Result<std::optional<double>> seconds_setting(std::string_view name);

}  // namespace korvel::numtext
