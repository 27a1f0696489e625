#pragma once
// The merge queue: processes that land work on one repository wait in line. The queue is one
// JSON state file under the home's locks directory, changed only under a named state lock; each
// ticket's owner holds a shared ticket lock for as long as the ticket exists, so a dead owner's
// ticket is found by anyone's exclusive try and swept.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "locks/locks.hpp"

namespace korvel::merge_queue {

struct State {
  std::uint32_t version = 1;
  std::vector<std::string> tickets;
};

// "queue-{safe}-{id}.json" under the home's locks directory.
Result<std::filesystem::path> state_path(std::string_view queue);
// The state file's safe name part: the last 48 characters, non-alphanumerics as "-".
std::string safe_part(std::string_view queue);
// An absent or unreadable file (or one not UTF-8) is the empty state.
Result<State> read_state(const std::filesystem::path& path);
Result<State> parse_state(std::string_view text, const std::filesystem::path& path);
Result<std::string> write_state(const State& state, const std::filesystem::path& path);
// The tickets whose owners still hold their ticket locks, in order.
Result<std::vector<std::string>> lock_ticket(std::string_view queue, const std::vector<std::string>& tickets);
// Removes every entry equal to ticket, under the state lock.
Result<void> update_tickets_locked(std::string_view queue, std::string_view ticket);
// The same, with every failure dropped.
void release_ticket(std::string_view queue, std::string_view ticket);
// "{pid}-{nanos}-{counter}" in lower-case hexadecimal.
std::string new_ticket();

// A ticket at the head of its queue. Destroying it removes the ticket from the queue, then
// releases the ticket lock; that order means no one can find the ticket listed while unlocked.
class QueueTicket {
 public:
  QueueTicket(std::string queue, std::string ticket, std::chrono::nanoseconds waited, std::size_t position,
              locks::LockGuard lock);
  QueueTicket(QueueTicket&&) noexcept;
  QueueTicket& operator=(QueueTicket&&) = delete;
  QueueTicket(const QueueTicket&) = delete;
  ~QueueTicket();

  const std::string& queue() const { return queue_; }
  const std::string& ticket() const { return ticket_; }
  std::chrono::nanoseconds waited() const { return waited_; }
  std::size_t position() const { return position_; }
  // Lets every child started from now on hold the ticket lock too, so that a child which
  // outlives its (killed) owner keeps the ticket alive until it ends: no one else takes the
  // turn while it still works on the repository. False when the lock file cannot be reopened.
  bool hold_in_children();

 private:
  std::string queue_;
  std::string ticket_;
  std::chrono::nanoseconds waited_;
  std::size_t position_;
  std::optional<locks::LockGuard> lock_;
  int child_hold_ = -1;  // a second shared hold, inherited by children
};

// Claims a ticket and waits until it is at the head. `cancelled` is asked between polls.
Result<QueueTicket> with_ticket(std::string_view queue, const std::function<bool()>& cancelled);

}  // namespace korvel::merge_queue
