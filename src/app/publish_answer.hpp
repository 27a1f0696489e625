#pragma once
// The one-line wording of a session publication's outcome.

#include <string>

#include "app/handlers.hpp"
#include "error/error.hpp"
#include "publish/session_publication.hpp"

namespace korvel::app {

// One line without its line feed; a failed publication is its message unchanged.
std::string publication_outcome_text(const publish::SessionOutcome& outcome);

}  // namespace korvel::app
