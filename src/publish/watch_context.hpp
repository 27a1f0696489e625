#pragma once
// The context every wait on a change request's required checks runs against, built once per
// publication after its change request is open, and the time limits it reads from the
// environment.

#include <chrono>
#include <functional>
#include <string>

#include "error/error.hpp"
#include "host/remote_host.hpp"
#include "publish/checks_watch.hpp"

namespace korvel::publish {

using CheckWatch = ChecksWatch;

// The watch's time limits: the whole wait, the pause between polls, and how long after work was
// last seen in progress re-runs are still expected (ten polls).
struct WatchTimes {
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds poll{0};
  std::chrono::nanoseconds quiet{0};
  friend bool operator==(const WatchTimes&, const WatchTimes&) = default;
};

// KORVEL_CHECKS_TIMEOUT_SECONDS over the policy's checks wait, KORVEL_CHECKS_POLL_SECONDS over
// 30 seconds; a set value that is not a sound number of seconds is its invalid-input error.
Result<WatchTimes> watch_times(std::chrono::nanoseconds policy_checks_wait);

// What a watch reads of the publication.
struct WatchPublication {
  std::chrono::nanoseconds policy_checks_wait{0};  // the effective policy's checks wait
  bool warn_on_early_lift = true;
  std::function<bool()> cancelled = [] { return false; };  // the publication hook
};

// The watch of `change` at the pushed commit, its start taken now on `clock`.
Result<CheckWatch> check_watch(const WatchPublication& publication, host::RemoteHost& host,
                               const host::ChangeRequest& change, const std::string& pushed,
                               const WatchClock& clock = {});

}  // namespace korvel::publish
