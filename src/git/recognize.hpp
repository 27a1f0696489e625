#pragma once
// Recognition of the read-only history questions the native readers can answer: word for word
// against thirteen fixed shapes, every revision a full 40-digit id.

#include <optional>
#include <string>
#include <vector>

#include "native_objects/question.hpp"

namespace korvel::git {

std::optional<native_objects::NativeQuestion> answer_natively(const std::vector<std::string>& args);

}  // namespace korvel::git
