#pragma once
// The two unhappy endings of a wait for required checks: a required check failed (its
// conclusion, where it ran, where its whole log is kept and the log's tail), or the checks did
// not settle in time (what is still outstanding). Both record the required-checks gate run.

#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "publish/checks_verdict.hpp"
#include "publish/checks_watch.hpp"
#include "stream/stream.hpp"

namespace korvel::publish {

// The log without trailing white space: whole when at most 2048 bytes, else a marker naming
// the label, a line feed, and the last 2048 bytes from a character and, where one falls inside
// them, a line start.
std::string log_excerpt(std::string_view log, std::string_view label);

// The required-check-failed error for the run of the first failed standing.
Error report_failed_check(ChecksWatch& watch, stream::EventStream& stream, const std::vector<CheckStanding>& standings,
                          const CheckRun& failed);

// The checks-unsettled error of a wait that ran out of time; marks the watch timed out and
// keeps the skipped names in it. `phrase` names what the host had not done.
Error report_unsettled_checks(ChecksWatch& watch, stream::EventStream& stream, bool runs_on_head,
                              const std::vector<CheckStanding>& standings, const RequiredChecks& in_force,
                              std::string_view phrase);

}  // namespace korvel::publish
