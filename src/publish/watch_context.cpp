/*
 * Gathers what a wait on required checks needs into one value, without polling anything itself.
 * Time limits are settled first, the environment's settings going before the policy's wait and the
 * built-in poll, and a bad setting ends the call before the clock is read.
 */
#include "publish/watch_context.hpp"

#include "numtext/seconds.hpp"

namespace korvel::publish {

namespace {

constexpr auto kDefaultPoll = std::chrono::seconds(30);
constexpr int kQuietPolls = 10;

std::chrono::nanoseconds of_seconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

Result<WatchTimes> watch_times(std::chrono::nanoseconds policy_checks_wait) {
  KORVEL_TRY_ASSIGN(std::optional<double> timeout, numtext::seconds_setting("KORVEL_CHECKS_TIMEOUT_SECONDS"));
  KORVEL_TRY_ASSIGN(std::optional<double> poll, numtext::seconds_setting("KORVEL_CHECKS_POLL_SECONDS"));
  WatchTimes times;
  times.timeout = timeout ? of_seconds(*timeout) : policy_checks_wait;
  times.poll = poll ? of_seconds(*poll) : std::chrono::nanoseconds(kDefaultPoll);
  // Ten polls of the longest poll setting are more than nanoseconds can count; so long a quiet
  // interval never ends, so it stops at the longest one instead of wrapping round.
  constexpr auto longest = std::chrono::nanoseconds::max();
  // Dividing first keeps the comparison itself from overflowing. The default poll of 30 s gives a
  // quiet period of 300 s.
  times.quiet = times.poll > longest / kQuietPolls ? longest : times.poll * kQuietPolls;
  return times;
}

Result<CheckWatch> check_watch(const WatchPublication& publication, host::RemoteHost& host,
                               const host::ChangeRequest& change, const std::string& pushed, const WatchClock& clock) {
  KORVEL_TRY_ASSIGN(WatchTimes times, watch_times(publication.policy_checks_wait));
  CheckWatch watch;
  watch.time_limit = times.timeout;
  watch.poll_interval = times.poll;
  watch.quiet_period = times.quiet;
  watch.clock = clock;
  watch.watch_start = clock.now();
  watch.started_time = std::chrono::floor<std::chrono::milliseconds>(clock.wall_now());
  // Only the address is kept, so the host must outlive the returned watch.
  watch.host = &host;
  watch.change = change;
  watch.head = pushed;
  // Calling an empty std::function throws, so a publication without a hook gets one that answers
  // false.
  watch.cancelled = publication.cancelled ? publication.cancelled : [] { return false; };
  watch.warn_on_early_lift = publication.warn_on_early_lift;
  return watch;
}

}  // namespace korvel::publish
