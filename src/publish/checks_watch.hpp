#pragma once
// The state of one wait for a change request's required checks, and the operations each poll
// is made of: reading the requirement once, polling and journaling what changed, telling
// whether re-runs are still to come, sleeping in short slices while honouring cancellation,
// recording the settling and the required-checks gate run once. The loop belongs to callers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "gate_run/gate_run.hpp"
#include "host/remote_host.hpp"
#include "publish/checks_verdict.hpp"
#include "stream/stream.hpp"

namespace korvel::publish {

// The clocks and the sleep a watch runs on; tests give fakes.
struct WatchClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall_now = [] { return std::chrono::system_clock::now(); };
  std::function<void(std::chrono::nanoseconds)> sleep = [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// The last snapshot journaled for a run name.
struct SeenRun {
  std::string name;
  std::string status;
  std::optional<std::string> conclusion;
  std::optional<std::string> started_at;
};

struct LogArtifact {
  std::string check;
  std::string id;
};

struct ChecksWatch {
  // Filled by the caller.
  std::chrono::nanoseconds time_limit{0};
  std::chrono::nanoseconds poll_interval{0};
  std::chrono::nanoseconds quiet_period{0};
  std::chrono::steady_clock::time_point watch_start{};
  std::chrono::system_clock::time_point started_time{};
  host::RemoteHost* host = nullptr;
  host::ChangeRequest change;
  std::string head;
  std::function<bool()> cancelled = [] { return false; };
  bool warn_on_early_lift = true;
  WatchClock clock;

  // Kept by the operations.
  std::optional<RequiredChecks> required;  // read at most once
  std::vector<SeenRun> seen;               // at most one per name
  std::vector<LogArtifact> logs;           // at most one per name
  std::vector<std::string> skipped;        // required checks skipped on the draft
  std::optional<std::chrono::steady_clock::time_point> quiet_since;
  bool gate_run_recorded = false;
  bool settled_recorded = false;
  bool timed_out = false;
  bool armed = false;
};

// Records the required-checks gate run of this watch, once: from its started time to now.
void record_required_checks_gate(ChecksWatch& watch, stream::EventStream& stream, gate_run::GateVerdict verdict,
                                 const std::vector<CheckStanding>& standings);

}  // namespace korvel::publish
