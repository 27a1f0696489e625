/*
 * Tells the user, on standard error unless another sink is given, that a wait is still going on.
 * The waiting code calls tick with the current time; nothing is written before next_due, and each
 * message sets the next due time kEvery later. The first message gives the limit, later ones the
 * time waited so far.
 */
#include "platform/wait_notice.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace korvel::platform {

namespace {

void to_standard_error(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::string limit_text(const std::optional<std::chrono::nanoseconds>& limit) {
  return limit ? "for at most " + WaitNotice::duration_text(*limit) : "with no time limit";
}

}  // namespace

WaitNotice::WaitNotice(std::string what, std::string looks, std::optional<std::chrono::nanoseconds> limit,
                       Clock::time_point start, std::chrono::nanoseconds quiet, Sink sink)
    : what_(std::move(what)),
      looks_(std::move(looks)),
      limit_(limit),
      start_(start),
      quiet_(quiet),
      sink_(sink ? std::move(sink) : Sink(to_standard_error)) {}

std::string WaitNotice::duration_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Exact units come first: 2000ms gives "2s", 1500ms gives "1.5s", 250ms gives "250ms" and 1250us
  // gives "0.001s".
  if (d % seconds(1) == nanoseconds(0)) return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d >= seconds(1)) return fmt::format("{:.1f}s", duration<double>(d).count());
  if (d % milliseconds(1) == nanoseconds(0)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  return fmt::format("{:.3f}s", duration<double>(d).count());
}

std::optional<WaitNotice::Clock::time_point> WaitNotice::next_due() const {
  // A wait limited to kShortWait or less has no due time, so tick stays silent throughout it.
  if (limit_ && *limit_ <= kShortWait) return std::nullopt;
  if (!told_) return start_ + quiet_;
  return *told_ + kEvery;
}

void WaitNotice::tick(Clock::time_point now) {
  auto due = next_due();
  if (!due || now < *due) return;
  using namespace std::chrono;
  if (!told_) {
    sink_(fmt::format("korvel: waiting for {}: {}, {}", what_, looks_, limit_text(limit_)));
  } else {
    // Cut to whole seconds so that duration_text takes its first branch: 12.7s waited reads "12s".
    const auto waited = duration_cast<seconds>(now - start_);
    sink_(limit_ ? fmt::format("korvel: still waiting for {}: {} of at most {} so far", what_, duration_text(waited),
                               duration_text(*limit_))
                 : fmt::format("korvel: still waiting for {}: {} so far", what_, duration_text(waited)));
  }
  // Set to the time of this tick, not the due time, so a late tick is not followed by a burst of
  // overdue messages.
  told_ = now;
}

}  // namespace korvel::platform
