#pragma once
// What a pass over many items (branches judged, run roots looked at) says on standard error while
// it lasts, as git says how far it has counted: only to a terminal, only once the pass has run
// for a moment, one line rewritten in place and ended when the pass ends. Standard output and a
// standard error read by a program never hear of it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace korvel::platform {

class PassProgress {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(const std::string&)>;

  // A pass over sooner than this says nothing; after it, a line at most this often.
  static constexpr std::chrono::milliseconds kQuiet{1500};
  static constexpr std::chrono::milliseconds kEvery{500};

  // "korvel: {pass}: {done}/{total} {unit}". Lines go to `sink` when one is given, else to
  // standard error when it is a terminal; elsewhere nothing is said.
  PassProgress(std::string pass, std::string unit, std::size_t total, Sink sink = {});
  ~PassProgress();
  PassProgress(const PassProgress&) = delete;
  PassProgress& operator=(const PassProgress&) = delete;

  // One more item done; says the line when it is due by `now`. Either may be called from several
  // threads of one pass at once.
  void advance(Clock::time_point now = Clock::now());
  // More items became known than the pass began with.
  void add_to_total(std::size_t more);
  bool said_anything() const;

 private:
  std::string line() const;

  mutable std::mutex mutex_;
  std::string pass_;
  std::string unit_;
  std::size_t total_;
  std::size_t done_ = 0;
  Sink sink_;
  bool terminal_ = false;
  Clock::time_point start_;
  Clock::time_point last_{};
  bool said_ = false;
};

}  // namespace korvel::platform
