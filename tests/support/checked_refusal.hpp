#pragma once
// The refusal message of a checked value, or "<accepted>", so that a table states both at once.

#include <string>
#include <variant>

#include "declaration/target_name.hpp"

namespace korvel::declaration {

template <class T>
std::string refusal(const Checked<T>& c) {
  return refused(c) ? std::get<1>(c) : std::string("<accepted>");
}

}  // namespace korvel::declaration
