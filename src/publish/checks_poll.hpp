#pragma once
// The operations one poll of a check watch is made of. Which is called when, and the loop,
// belong to the callers (the publish core's checks wait and draft grace, merge arming).

#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "publish/checks_verdict.hpp"
#include "publish/checks_watch.hpp"
#include "stream/stream.hpp"

namespace korvel::publish {

// The base's required checks, asked of the host the first time only; a refusal is kept as
// unreadable with its reason.
RequiredChecks required_checks_of_watch(ChecksWatch& watch);

struct ChecksPoll {
  // The runs on the watched head in the host's order; absent when the host reported runs but
  // none on the head.
  std::optional<std::vector<CheckRun>> runs;
  bool from_status_checks = false;  // the only source that carries the required marking
};
// One poll: every kept run that appeared or changed is journaled as a change-check, with its
// log fetched once it completed. A host error is returned at once, nothing journaled.
Result<ChecksPoll> poll_change_checks(ChecksWatch& watch, stream::EventStream& stream);

// Whether re-runs must still be waited for: a run not completed, work in progress on the head
// reported within the quiet period, or (asked of the host) reported now.
bool checks_still_running(ChecksWatch& watch, const std::optional<std::vector<CheckRun>>& runs);

// Sleeps one poll interval in slices of at most 100 ms, asking the cancellation probe first and
// after every slice; a cancellation is the publication-cancelled error.
// A wait that may last says on standard error what it waits for (the required checks of the
// watched head, unless `waiting_for` names another thing) when it starts and once a minute.
Result<void> wait_before_next_poll(ChecksWatch& watch);
Result<void> wait_before_next_poll(ChecksWatch& watch, const std::string& waiting_for);

// Records, once per watch, that every required check settled, and the gate run with it. The
// reason is given when the requirement was read from the host's own marking.
void record_checks_settled(ChecksWatch& watch, stream::EventStream& stream, const std::vector<CheckStanding>& standings,
                           const std::optional<std::string>& reason);

}  // namespace korvel::publish
