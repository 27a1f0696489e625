#pragma once
// The polling loop that waits for a change request's required checks to settle: a draft
// awaiting its checks under a grace period (lifted early when its checks skip drafts), or a
// ready change request until its required checks pass, fail or time out.

#include <functional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "publish/checks_verdict.hpp"
#include "publish/checks_watch.hpp"
#include "stream/stream.hpp"

namespace korvel::publish {

// True when the checks settled while the change request was still a draft, or none is required
// of it; false when it was watched as ready (or lifted early and then settled).
Result<bool> watch_required_checks(ChecksWatch& watch, stream::EventStream& stream, bool draft_awaiting_checks);

// The names, in order, of the standings whose outcome passes `test`.
std::vector<std::string> check_names_where(const std::vector<CheckStanding>& standings,
                                           const std::function<bool(const std::optional<CheckOutcome>&)>& test);

}  // namespace korvel::publish
