#include "platform/pass_progress.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace korvel::platform {

PassProgress::PassProgress(std::string pass, std::string unit, std::size_t total, Sink sink)
    : pass_(std::move(pass)), unit_(std::move(unit)), total_(total), sink_(std::move(sink)), start_(Clock::now()) {
  terminal_ = sink_ || ::isatty(STDERR_FILENO) == 1;
}

std::string PassProgress::line() const { return fmt::format("korvel: {}: {}/{} {}", pass_, done_, total_, unit_); }

void PassProgress::add_to_total(std::size_t more) {
  const std::lock_guard lock(mutex_);
  total_ += more;
}

bool PassProgress::said_anything() const {
  const std::lock_guard lock(mutex_);
  return said_;
}

void PassProgress::advance(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  ++done_;
  if (!terminal_ || now - start_ < kQuiet || (said_ && now - last_ < kEvery)) return;
  if (sink_) {
    sink_(line());
  } else {
    // Rewritten in place, as git's counters are.
    std::fputs(("\r" + line()).c_str(), stderr);
    std::fflush(stderr);
  }
  said_ = true;
  last_ = now;
}

PassProgress::~PassProgress() {
  if (!said_) return;
  const std::string done = line() + ", done.";
  if (sink_) {
    sink_(done);
  } else {
    std::fputs(("\r" + done + "\n").c_str(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace korvel::platform
