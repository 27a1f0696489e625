#pragma once
// A local-direct publication's turn in its repository's landing queue, taken before it looks at
// anything: whatever it reads of origin and of the publication checkout under the turn stays
// true until it has landed, as no other landing through the checkout's repository can run
// meanwhile. So origin is fetched once for the whole publication, and the publication checkout's
// status is asked as the turn begins, beside the publication's own look at its session's work.

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "merge_queue/merge_queue.hpp"

namespace korvel::publish {

class LandingTurn {
 public:
  LandingTurn(std::string key, merge_queue::QueueTicket ticket, std::filesystem::path checkout);
  LandingTurn(LandingTurn&&) noexcept = default;
  LandingTurn& operator=(LandingTurn&&) = delete;
  // Waits for the status still running: it is never left behind the publication.
  ~LandingTurn();

  // "git:{common git directory of the publication checkout}".
  const std::string& key() const { return key_; }
  const merge_queue::QueueTicket& ticket() const { return ticket_; }
  // Whether the publication checkout had anything to show (untracked files included, its
  // submodules' checkouts left out) when the turn began. Asked once; a second call asks again.
  Result<bool> checkout_dirty();
  // Origin was fetched into the work checkout under this turn.
  void note_fetched() { fetched_ = true; }
  bool fetched() const { return fetched_; }

 private:
  std::string key_;
  merge_queue::QueueTicket ticket_;
  std::filesystem::path checkout_;
  std::future<Result<bool>> dirty_;
  bool fetched_ = false;
};

// Waits for the turn of the publication checkout's repository (`cancelled` is asked while it
// waits) and starts its status. None when the checkout's git directory cannot be read: the
// hand-off then takes its turn itself, and says what is wrong there.
Result<std::optional<LandingTurn>> take_landing_turn(const std::filesystem::path& publication_checkout,
                                                     const std::function<bool()>& cancelled);

}  // namespace korvel::publish
