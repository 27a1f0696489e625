#pragma once
// What a wait that may last longer than a few seconds says on standard error: one line when it
// starts (what it waits for, how often it looks, for how long at most) and one line each minute
// while it lasts. Standard output never hears of it, so answers read from it stay as they were.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace korvel::platform {

class WaitNotice {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(const std::string&)>;

  // A wait whose limit is no longer than this is over before anyone wonders: it says nothing.
  static constexpr std::chrono::seconds kShortWait{5};
  static constexpr std::chrono::minutes kEvery{1};

  // `what` is named after "waiting for", `looks` says how often it looks ("looking every 30s");
  // no limit means the wait has none. The first line is due once `quiet` has passed since
  // `start`: a wait that ends sooner was no wait worth telling of. Lines go to `sink`, standard
  // error when none is given.
  WaitNotice(std::string what, std::string looks, std::optional<std::chrono::nanoseconds> limit, Clock::time_point start,
             std::chrono::nanoseconds quiet = std::chrono::nanoseconds{0}, Sink sink = {});

  // Says whatever line is due by `now`.
  void tick(Clock::time_point now);
  // When the next line is due; a blocking waiter wakes then to tick. Never, for a short wait.
  std::optional<Clock::time_point> next_due() const;
  bool started() const { return told_.has_value(); }

  // A duration as the lines say it: "30s", "0.5s", "20ms".
  static std::string duration_text(std::chrono::nanoseconds d);

 private:
  std::string what_;
  std::string looks_;
  std::optional<std::chrono::nanoseconds> limit_;
  Clock::time_point start_;
  std::chrono::nanoseconds quiet_;
  Sink sink_;
  std::optional<Clock::time_point> told_;
};

}  // namespace korvel::platform
