#pragma once
// After a draft was lifted early because its required checks skip drafts: waiting for the
// host to attach new runs to the head and for the required ones to settle.

#include <chrono>
#include <vector>

#include "error/error.hpp"
#include "publish/checks_verdict.hpp"
#include "publish/checks_watch.hpp"
#include "stream/stream.hpp"

namespace korvel::publish {

// Whether `run` is new against `earlier`: nothing of its name was seen before, or it started at
// a time none of them did. A run without a start time (the host's zero date counts as none) is
// new only when its name was never seen.
bool run_is_new(const CheckRun& run, const std::vector<CheckRun>& earlier);

// Polls until a new run settles the required checks (nothing), one fails (required check
// failed), no new run appeared within `bound` while nothing runs on the head, or the watch's
// overall time runs out (checks unsettled); a cancellation ends it too. `draft_runs` are the
// runs of the last reading before the lift.
Result<void> watch_post_lift_reruns(ChecksWatch& watch, stream::EventStream& stream, const RequiredChecks& required,
                                    const std::vector<CheckRun>& draft_runs, std::chrono::nanoseconds bound);

}  // namespace korvel::publish
