/*
 * Carries out the single steps of a check watch, all working on one ChecksWatch that remembers the
 * declared requirement, the runs last seen, their logs and the quiet time. poll_change_checks
 * compares the host's answer with the remembered runs and journals the differences,
 * checks_still_running tells whether more may follow, and wait_before_next_poll paces the caller
 * and notices cancellation. record_checks_settled ends a passing watch. Call
 * required_checks_of_watch before the first poll if journaled outcomes are to follow the
 * declaration, since polling does not fetch it.
 */
#include "publish/checks_poll.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "platform/wait_notice.hpp"
#include "text/quote.hpp"

namespace korvel::publish {

namespace {

using records::Value;

// The longest single sleep, and so roughly how long a cancellation can go unnoticed during a wait.
constexpr auto kSlice = std::chrono::milliseconds(100);

Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

void warn(const std::string& line) {
  std::fputs(("korvel: warning: " + line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Keeps at most one entry per name and puts the new one last. `name` must not refer into
// `entries`, because erasing moves the elements it is compared with.
template <class Entry>
void replace_by_name(std::vector<Entry>& entries, const std::string& name, Entry entry,
                     std::string Entry::*key) {
  entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.*key == name; }),
                entries.end());
  entries.push_back(std::move(entry));
}

// Whether a run counts as required for the journal: the declaration when the watch holds one,
// else the host's own marking.
bool counts_as_required(const ChecksWatch& watch, const CheckRun& run) {
  // The declaration outranks the host's marking once it is known. With only "build" declared, a
  // "lint" run the host marks as required still counts as not required; the marking decides only
  // while nothing was asked or the declaration is unreadable.
  if (!watch.required) return run.required;
  switch (watch.required->state) {
    case RequiredChecks::State::Declared:
      return std::find(watch.required->names.begin(), watch.required->names.end(), run.name) !=
             watch.required->names.end();
    case RequiredChecks::State::None: return false;
    case RequiredChecks::State::Unreadable: return run.required;
  }
  return run.required;
}

}  // namespace

RequiredChecks required_checks_of_watch(ChecksWatch& watch) {
  // The first answer stands for the whole watch, an unreadable one included, so later calls do not
  // ask the host again.
  if (watch.required) return *watch.required;
  const std::string& base = watch.change.base;
  auto declared = watch.host->required_checks(base);
  if (!declared.ok()) {
    watch.required = RequiredChecks::unreadable(
        fmt::format("the host would not say which checks a merge into {} requires: {}", base, declared.error().message()));
  } else if (!declared->names.empty()) {
    // One name that could be read is enough for the declared state. `unread` matters only when no
    // name came back, because an empty list proves that nothing is required only if every source
    // was read.
    watch.required = RequiredChecks::declared(declared->names);
  } else if (declared->unread.empty()) {
    watch.required = RequiredChecks::none();
  } else {
    std::vector<std::string> sources;
    // Going through the sources in a fixed order names each at most once, however many unread
    // entries it has, and keeps the wording stable.
    for (host::RequiredCheckSource source : {host::RequiredCheckSource::Rulesets,
                                             host::RequiredCheckSource::ClassicBranchProtection}) {
      const bool unread = std::any_of(declared->unread.begin(), declared->unread.end(),
                                      [&](const auto& entry) { return entry.second == source; });
      if (unread) sources.emplace_back(host::describe(source));
    }
    std::string joined;
    for (const auto& s : sources) joined += (joined.empty() ? "" : " or ") + s;
    watch.required = RequiredChecks::unreadable(
        fmt::format("the host could not read {} for which checks a merge into {} requires", joined, base));
  }
  return *watch.required;
}

Result<ChecksPoll> poll_change_checks(ChecksWatch& watch, stream::EventStream& stream) {
  KORVEL_TRY_ASSIGN(host::ChangeChecks answer, watch.host->change_checks(watch.change));
  ChecksPoll poll;
  poll.from_status_checks = answer.sources.count(host::CheckSourceKind::StatusChecks) > 0;
  // Runs that name no commit are kept, since they cannot be shown to belong to another one. Moving
  // runs out leaves the size of answer.checks unchanged, so the test below still tells two cases
  // apart: three runs all on an older commit leave `runs` absent, while no runs at all give an
  // empty list.
  std::vector<CheckRun> kept;
  for (auto& run : answer.checks)
    if (!run.commit || *run.commit == watch.head) kept.push_back(std::move(run));
  if (!answer.checks.empty() && kept.empty()) return poll;

  const std::string url = watch.change.url.href();
  for (const auto& run : kept) {
    auto seen = std::find_if(watch.seen.begin(), watch.seen.end(), [&](const SeenRun& s) { return s.name == run.name; });
    // The start time is compared too, so a re-run that began and ended between two polls with the
    // same result is still journaled.
    if (seen != watch.seen.end() && seen->status == run.status && seen->conclusion == run.conclusion &&
        seen->started_at == run.started_at)
      continue;
    // Copied now, because replacing the entry at the end of this pass invalidates `seen`. It is
    // null when the run appears for the first time.
    const std::optional<std::string> from_status =
        seen != watch.seen.end() ? std::optional<std::string>(seen->status) : std::nullopt;

    std::vector<journal::ArtifactRef> artifacts;
    // A log that cannot be fetched costs only a warning; the event is recorded without an
    // artifact. The run is remembered all the same, so the fetch is not tried again until the run
    // changes.
    if (check_is_completed(run)) {
      auto log = watch.host->check_log(watch.change, run.name);
      if (log.ok()) {
        replace_by_name(watch.logs, run.name, LogArtifact{run.name, log->id}, &LogArtifact::check);
        artifacts.push_back(journal::ArtifactRef{log->id, "log", 0});
      } else {
        warn(fmt::format("check {} on {} is recorded without its log: {}", text::quoted(run.name), url,
                         log.error().message()));
      }
    }
    const CheckOutcome outcome = check_outcome(run);
    Value payload = Value::object();
    payload.set("name", Value(run.name));
    // This is the host's own marking, while the event's outcome uses counts_as_required, so the
    // two can differ.
    payload.set("required", Value(run.required));
    payload.set("status", Value(run.status));
    payload.set("from_status", optional_text(from_status));
    payload.set("conclusion", optional_text(run.conclusion));
    payload.set("state", Value(outcome_word(outcome)));
    stream::record_operation_event(stream, journal::EventKind::ChangeCheck, records::Phase::Review, std::move(payload),
                                   std::move(artifacts),
                                   journal::EventOutcome::of_check(counts_as_required(watch, run), outcome));
    replace_by_name(watch.seen, run.name, SeenRun{run.name, run.status, run.conclusion, run.started_at}, &SeenRun::name);
  }
  poll.runs = std::move(kept);
  return poll;
}

bool checks_still_running(ChecksWatch& watch, const std::optional<std::vector<CheckRun>>& runs) {
  // Absent runs do not count as finished or running here; the answer then rests on the quiet time
  // and the host's activity.
  if (runs && std::any_of(runs->begin(), runs->end(), [](const CheckRun& r) { return !check_is_completed(r); }))
    return true;
  const auto now = watch.clock.now();
  // quiet_since is when pending work was last reported. With a quiet period of 30 s and work seen
  // at 0 s, a call at 20 s answers true without asking the host, and a call at 35 s asks again.
  if (watch.quiet_since && now - *watch.quiet_since < watch.quiet_period) return true;
  auto activity = watch.host->actions_runs(watch.change);
  // A failed query, or an answer about another head, counts as no activity, so it cannot keep a
  // watch waiting.
  if (activity.ok() && activity->head == watch.head && !activity->pending.empty()) {
    watch.quiet_since = now;
    return true;
  }
  watch.quiet_since.reset();
  return false;
}

namespace {

// What a wait that may last longer than a few seconds waits for, on standard error only: once
// when it starts, then once a minute.
void tell_of_wait(ChecksWatch& watch, const std::string& waiting_for) {
  // Each watch's notice, by the watch, its start and what it waits for: a later watch may take its
  // address, and a watch that waited for checks may go on to wait for the merge.
  using Key = std::tuple<const ChecksWatch*, std::chrono::steady_clock::time_point, std::string>;
  // The notices outlive a single call because each wait between polls ticks the same one; a fresh
  // notice every time would announce itself at every poll.
  thread_local std::map<Key, platform::WaitNotice> notices;
  const Key key{&watch, watch.watch_start, waiting_for};
  auto notice = notices.find(key);
  if (notice == notices.end()) {
    // Built with the start of the watch, not of this wait, as its starting time.
    notice = notices
                 .emplace(key, platform::WaitNotice(
                                   waiting_for, "looking every " + platform::WaitNotice::duration_text(watch.poll_interval),
                                   watch.time_limit, watch.watch_start))
                 .first;
  }
  notice->second.tick(watch.clock.now());
}

}  // namespace

Result<void> wait_before_next_poll(ChecksWatch& watch) {
  return wait_before_next_poll(watch,
                               fmt::format("the required checks of {} at {}", watch.change.url.href(), watch.head));
}

Result<void> wait_before_next_poll(ChecksWatch& watch, const std::string& waiting_for) {
  // Builds the error on demand for both probes below, so cancelling before the first sleep and
  // during the wait read the same.
  auto cancelled = [&]() -> Result<void> {
    return Error::PublicationCancelled(fmt::format(
        "the caller cancelled the publication while it watched {} at {}. Nothing was undone: the branch stays where "
        "it is, any change request stays open, and publishing the session again continues it",
        watch.change.url.href(), watch.head));
  };
  tell_of_wait(watch, waiting_for);
  const auto deadline = watch.clock.now() + watch.poll_interval;
  // Probed even when the interval is zero and the loop does not run.
  if (watch.cancelled()) return cancelled();
  for (auto now = watch.clock.now(); now < deadline; now = watch.clock.now()) {
    // The last sleep is cut to what remains: an interval of 250 ms sleeps for about 100, 100 and
    // 50 ms.
    watch.clock.sleep(std::min<std::chrono::nanoseconds>(deadline - now, kSlice));
    if (watch.cancelled()) return cancelled();
  }
  return ok();
}

void record_checks_settled(ChecksWatch& watch, stream::EventStream& stream, const std::vector<CheckStanding>& standings,
                           const std::optional<std::string>& reason) {
  if (watch.settled_recorded) return;
  // Set before anything is recorded, so a second call writes neither the event nor the gate run
  // again.
  watch.settled_recorded = true;
  const std::vector<std::string> skipped = skipped_check_names(standings);
  const bool with_skips = !skipped.empty();
  const std::string url = watch.change.url.href();
  Value payload = Value::object();
  payload.set("url", Value(url));
  payload.set("id", Value(watch.change.number));
  payload.set("head", Value(watch.head));
  // Skipped checks do not stop a pass, but the verdict and the list of names keep it distinct from
  // one where every check ran.
  payload.set("verdict", Value(with_skips ? "passed-with-skipped" : "passed"));
  Value names = Value::array();
  for (const auto& n : skipped) names.push(Value(n));
  payload.set("skipped", std::move(names));
  // Given only when the declaration was unreadable. The payload then says where the requirement
  // came from; otherwise the key is left out.
  if (reason) {
    warn(fmt::format("the required checks on {} were read from the host's own per-check marking, because the "
                     "declaration could not be read: {}. The host's merge path still rules on any merge",
                     url, *reason));
    Value requirement = Value::object();
    requirement.set("read_from", Value("host-marking"));
    requirement.set("because", Value(*reason));
    payload.set("requirement", std::move(requirement));
  }
  stream::record_operation_event(stream, journal::EventKind::ChecksSettled, records::Phase::Review, std::move(payload),
                                 {}, with_skips ? journal::EventOutcome::passed_with_skipped() : journal::EventOutcome::passed());
  // The gate run repeats the verdict of the event above, so both must be derived from the same
  // with_skips.
  record_required_checks_gate(watch, stream,
                              with_skips ? gate_run::GateVerdict::PassedWithSkipped : gate_run::GateVerdict::Passed,
                              standings);
}

}  // namespace korvel::publish
