#pragma once
// Reading decimal floating-point numbers as settings and options spell them.

#include <string_view>

namespace korvel::numtext {

// An optional sign, digits with an optional fraction and an optional exponent, or inf, infinity
// and nan in any letter case. Overflow reads as infinity and underflow as zero. False when the
// whole text is not such a number.
bool read_decimal(std::string_view text, double& out);

}  // namespace korvel::numtext
