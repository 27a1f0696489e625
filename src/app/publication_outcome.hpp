#pragma once
// How publish-branch and recover end: a publication's outcome as one line, or its error.

#include <string>

#include "app/handlers.hpp"
#include "cli/commands.hpp"
#include "publish/outcome.hpp"
#include "records/config.hpp"

namespace korvel::app {

// One line, without its line feed, for an outcome that ends the publication well.
std::string publication_outcome_text(const publish::PublicationOutcome& outcome);

// The outcome's line on standard output (exit 0), or "korvel: {error}" on standard error with
// the exit code of its kind; an outcome carrying its own explanation is printed as its error.
ExitByte print_publication_outcome(const Result<publish::PublicationOutcome>& result);

records::MergePolicy merge_policy_of(cli::Policy policy);

}  // namespace korvel::app
