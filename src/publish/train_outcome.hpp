#pragma once
// How one member of an integration train is written in the train's answer.

#include <string>

#include "integrate/integrate.hpp"

namespace korvel::publish {

// "merged", "already-merged" or "skipped ({reason})".
std::string train_outcome_text(const integrate::TrainMemberOutcome& outcome);

}  // namespace korvel::publish
