#include "merge_queue/merge_queue.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "home_files/home_files.hpp"
#include "platform/read_file.hpp"
#include "platform/wait_notice.hpp"
#include "text/quote.hpp"
#include "ids/ids.hpp"
#include "records/bind.hpp"
#include "records/json.hpp"
#include "utf8/utf8.hpp"

namespace korvel::merge_queue {
namespace fs = std::filesystem;
}  // namespace korvel::merge_queue

template <>
struct korvel::records::JsonCodec<korvel::merge_queue::State>
    : korvel::records::RecordCodec<korvel::merge_queue::State> {
  static constexpr std::string_view type_name = "State";
  static const auto& fields() {
    using korvel::merge_queue::State;
    static const auto f = records::fields(records::field("version", &State::version),
                                          records::field("tickets", &State::tickets));
    return f;
  }
};

namespace korvel::merge_queue {
namespace {

constexpr std::chrono::milliseconds kPoll{20};

std::string state_lock_name(std::string_view queue) { return fmt::format("merge-queue-state:{}", queue); }
std::string ticket_lock_name(std::string_view queue, std::string_view ticket) {
  return fmt::format("merge-queue-ticket:{}:{}", queue, ticket);
}

std::string hex128(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(v & 0xf)]);
    v >>= 4;
  }
  return out;
}

// One locked read-modify-write; `change` edits the swept ticket list.
Result<State> locked_update(std::string_view queue, const std::function<void(std::vector<std::string>&)>& change) {
  KORVEL_TRY_ASSIGN(locks::LockGuard guard, locks::acquire(state_lock_name(queue)));
  KORVEL_TRY_ASSIGN(fs::path path, state_path(queue));
  KORVEL_TRY_ASSIGN(State state, read_state(path));
  KORVEL_TRY_ASSIGN(state.tickets, lock_ticket(queue, state.tickets));
  if (change) change(state.tickets);
  KORVEL_TRY_ASSIGN(std::string text, write_state(state, path));
  KORVEL_TRY(home_files::write_atomically(path, text));
  return state;
}

}  // namespace

std::string safe_part(std::string_view queue) {
  // Count Unicode characters, not bytes; invalid bytes count as one character each.
  std::vector<std::string_view> chars;
  size_t i = 0;
  while (i < queue.size()) {
    size_t begin = i;
    utf8::next(queue, i);
    chars.push_back(queue.substr(begin, i - begin));
  }
  size_t start = chars.size() > 48 ? chars.size() - 48 : 0;
  std::string out;
  for (size_t k = start; k < chars.size(); ++k) {
    std::string_view c = chars[k];
    bool alnum = c.size() == 1 && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z') ||
                                   (c[0] >= '0' && c[0] <= '9'));
    out += alnum ? std::string(c) : std::string("-");
  }
  return out;
}

Result<fs::path> state_path(std::string_view queue) {
  KORVEL_TRY_ASSIGN(fs::path home, home_files::home_dir());
  return home / "locks" / fmt::format("queue-{}-{}.json", safe_part(queue), ids::short_id(queue));
}

Result<State> parse_state(std::string_view text, const fs::path& path) {
  auto state = records::from_json_text<State>(text);
  if (!state) {
    return Error::InvalidInput(
        fmt::format("the merge queue state at {} is unreadable: {}", path.string(), state.error().display()));
  }
  if (state->version != 1) {
    return Error::InvalidInput(fmt::format("the merge queue state at {} declares version {}, which this build does not read",
                                           path.string(), state->version));
  }
  return std::move(*state);
}

Result<State> read_state(const fs::path& path) {
  platform::FileRead file = platform::read_file(path, platform::file_kinds::kStateRecord);
  if (!file.ok() || !utf8::valid(file.text)) return State{};
  return parse_state(file.text, path);
}

Result<std::string> write_state(const State& state, const fs::path& path) {
  auto text = records::to_json(state, records::JsonWriter::Style::Pretty);
  if (!text) return Error::InvalidInput(fmt::format("cannot serialize {}: {}", path.string(), text.error().display()));
  return std::move(*text);
}

Result<std::vector<std::string>> lock_ticket(std::string_view queue, const std::vector<std::string>& tickets) {
  std::vector<std::string> alive;
  alive.reserve(tickets.size());
  for (const std::string& t : tickets) {
    KORVEL_TRY_ASSIGN(std::optional<locks::LockGuard> probe, locks::try_lock(ticket_lock_name(queue, t), false));
    if (probe) continue;  // nobody holds it: its owner is gone; the guard releases it here
    alive.push_back(t);
  }
  return alive;
}

Result<void> update_tickets_locked(std::string_view queue, std::string_view ticket) {
  auto r = locked_update(queue, [&](std::vector<std::string>& tickets) { std::erase(tickets, std::string(ticket)); });
  if (!r) return std::move(r).error();
  return ok();
}

void release_ticket(std::string_view queue, std::string_view ticket) { (void)update_tickets_locked(queue, ticket); }

std::string new_ticket() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  unsigned __int128 n = nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0;
  return fmt::format("{:x}-{}-{:x}", static_cast<std::uint32_t>(::getpid()), hex128(n), ids::next_counter());
}

QueueTicket::QueueTicket(std::string queue, std::string ticket, std::chrono::nanoseconds waited, std::size_t position,
                         locks::LockGuard lock)
    : queue_(std::move(queue)), ticket_(std::move(ticket)), waited_(waited), position_(position), lock_(std::move(lock)) {}

QueueTicket::QueueTicket(QueueTicket&& o) noexcept
    : queue_(std::move(o.queue_)),
      ticket_(std::move(o.ticket_)),
      waited_(o.waited_),
      position_(o.position_),
      lock_(std::move(o.lock_)),
      child_hold_(o.child_hold_) {
  o.lock_.reset();
  o.child_hold_ = -1;
}

QueueTicket::~QueueTicket() {
  if (!lock_) return;
  release_ticket(queue_, ticket_);
  if (child_hold_ >= 0) {
    ::flock(child_hold_, LOCK_UN);
    ::close(child_hold_);
  }
  lock_.reset();
}

bool QueueTicket::hold_in_children() {
  if (!lock_ || child_hold_ >= 0) return child_hold_ >= 0;
  // Opened without close-on-exec on purpose; the shared lock lives on the open file, which
  // every child inherits.
  int fd = ::open(lock_->path().c_str(), O_RDWR | O_NOFOLLOW);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  child_hold_ = fd;
  return true;
}

Result<QueueTicket> with_ticket(std::string_view queue, const std::function<bool()>& cancelled) {
  std::string ticket = new_ticket();
  KORVEL_TRY_ASSIGN(std::optional<locks::LockGuard> lock, locks::try_lock(ticket_lock_name(queue, ticket), true));
  if (!lock) return Error::InvalidInput(fmt::format("cannot claim a merge queue ticket for {}", queue));

  size_t position = 0;
  {
    auto joined = locked_update(queue, [&](std::vector<std::string>& tickets) {
      tickets.push_back(ticket);
      position = tickets.size();
    });
    if (!joined) return std::move(joined).error();  // the lock guard releases the ticket lock
  }
  auto start = std::chrono::steady_clock::now();
  KORVEL_TRY_ASSIGN(double limit_seconds, locks::lock_timeout());
  auto limit = std::chrono::duration<double>(limit_seconds);
  // A turn that comes within a second was no wait worth telling of.
  platform::WaitNotice notice(
      fmt::format("a turn in the merge queue of {} (position {})", text::escaped_controls(queue), position),
      "looking every " + platform::WaitNotice::duration_text(kPoll),
      locks::wait_limit(limit_seconds), start, std::chrono::seconds(1));
  for (;;) {
    KORVEL_TRY_ASSIGN(State state, locked_update(queue, nullptr));
    auto waited = std::chrono::steady_clock::now() - start;
    notice.tick(std::chrono::steady_clock::now());
    if (!state.tickets.empty() && state.tickets.front() == ticket) {
      return QueueTicket(std::string(queue), ticket, std::chrono::duration_cast<std::chrono::nanoseconds>(waited),
                         position, std::move(*lock));
    }
    if (cancelled && cancelled()) {
      release_ticket(queue, ticket);
      lock.reset();
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return Error::PublicationCancelled(fmt::format(
          "the caller cancelled the publication while it waited {:.1f}s at position {} of the merge queue of {}, so "
          "nothing was merged. Nothing was undone: the branch stays where it is, any change request stays open, and "
          "publishing the session again continues it",
          secs, position, queue));
    }
    if (std::chrono::steady_clock::now() - start >= limit) {
      release_ticket(queue, ticket);
      lock.reset();
      return Error::InvalidInput(fmt::format(
          "timed out after {}s waiting for the merge queue of {} (raise KORVEL_LOCK_TIMEOUT_SECONDS if this wait is "
          "legitimate)",
          locks::format_seconds(limit_seconds), queue));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace korvel::merge_queue
