#include "locks/locks.hpp"
#include "locks/holder.hpp"
#include "locks/wait.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "home_files/home_files.hpp"
#include "platform/own_file.hpp"
#include "numtext/seconds.hpp"
#include "platform/read_file.hpp"
#include "ids/ids.hpp"
#include "platform/system.hpp"
#include "platform/wait_notice.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::locks {

namespace fs = std::filesystem;

void LockGuard::release() {
  if (!handle_.valid()) return;
  platform::unlock(handle_.get());
  handle_.reset();
}

Result<double> parse_lock_timeout(const std::optional<std::string>& value) {
  if (!value) return 900.0;
  auto number = numtext::seconds_number(*value);
  if (!number) return numtext::not_seconds(kTimeoutVariable, *value);
#pragma GCC diagnostic push  // g++ 12 takes the inlined appends to a short string for overflows
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
  if (!std::isfinite(*number) || !(*number > 0))
    return Error::InvalidInput(std::string(kTimeoutVariable) + " must be a finite number of seconds above zero, not " +
                               text::quoted(utf8::lossy(*value)));
#pragma GCC diagnostic pop
  return *number;
}

Result<double> lock_timeout() { return parse_lock_timeout(platform::get_env(kTimeoutVariable.data())); }

std::string format_seconds(double seconds) {
  char buf[1200];
  auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (r.ec != std::errc()) return std::to_string(seconds);
  return std::string(buf, r.ptr);
}

namespace {

// A lock on a place ("run:{path}", "pool:{path}", …) is a lock on the directory, however its
// path is spelled: a link, "." or ".." in it name the same lock as its final path.
std::string place_named(std::string_view name) {
  const auto colon = name.find(':');
  if (colon == std::string_view::npos || colon + 1 >= name.size() || name[colon + 1] != '/') return std::string(name);
  const fs::path place(std::string(name.substr(colon + 1)));
  std::error_code ec;
  fs::path real = fs::weakly_canonical(place, ec);
  if (ec || real.empty()) return std::string(name);
  std::string text = real.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::string(name.substr(0, colon + 1)) + text;
}

}  // namespace

Result<fs::path> lock_path(std::string_view name) {
  KORVEL_TRY_ASSIGN(fs::path home, home_files::home_dir());
  return home / "locks" / (ids::sha256_hex(place_named(name)) + ".lock");
}

Result<platform::Fd> open_lock_file(const fs::path& path) {
  // The holder writes its process id over the file: never through a link planted in its place.
  int fd = platform::open_own_file(path, O_RDWR | O_CREAT, 0666);
  if (fd < 0) return error::io_error_owned(path.string(), "open the lock at", platform::open_failure_text(-fd));
  return platform::Fd(fd);
}

Result<OpenLock> open_lock(std::string_view name) {
  KORVEL_TRY_ASSIGN(fs::path path, lock_path(name));
  KORVEL_TRY(home_files::create_dir_all(path.parent_path()));
  KORVEL_TRY_ASSIGN(platform::Fd fd, open_lock_file(path));
  return OpenLock{std::move(path), std::move(fd)};
}

void write_owner(int handle) {
  if (::ftruncate(handle, 0) != 0) {
    // ignored: the record is a courtesy for whoever waits
  }
  std::string record = "pid=" + std::to_string(platform::current_pid());
  std::size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::pwrite(handle, record.data() + done, record.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

namespace {

std::atomic<void (*)()> granted_hook{nullptr};

void granted() {
  if (auto hook = granted_hook.load(std::memory_order_acquire)) hook();
}

// The one-way channel between a lock thread and its waiter.
struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  platform::Fd handle;
  bool closed = false;         // the lock thread ended without sending
  bool receiver_gone = false;  // the waiter gave up
};

void lock_thread_main(std::shared_ptr<Channel> channel, platform::Fd handle, platform::LockMode mode) {
  int e = platform::lock_blocking(handle.get(), mode);
  std::lock_guard<std::mutex> hold(channel->mutex);
  if (e != 0 || channel->receiver_gone) {
    // Closing the handle releases a lock granted too late.
    handle.reset();
    channel->closed = true;
  } else {
    channel->handle = std::move(handle);
  }
  channel->cv.notify_all();
}

std::string owner_of(const fs::path& path) {
  platform::FileRead file = platform::read_file(path, platform::file_kinds::kLockOwner);
  if (!file.ok()) return "unknown owner";
  std::string lossy = utf8::lossy(file.text);
  std::string owner(text::trim_white_space(lossy));
  return owner.empty() ? "unknown owner" : owner;
}

}  // namespace

std::optional<std::chrono::nanoseconds> wait_limit(double timeout_seconds) {
  constexpr double kMaxWait = 9.0e9;
  if (!(timeout_seconds < kMaxWait)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout_seconds));
}

namespace {

std::optional<platform::Fd> wait_in_mode(platform::Fd handle, double timeout_seconds, const std::string& what,
                                         platform::LockMode mode) {
  auto channel = std::make_shared<Channel>();
  std::thread(lock_thread_main, channel, std::move(handle), mode).detach();

  using namespace std::chrono;
  std::unique_lock<std::mutex> hold(channel->mutex);
  auto arrived = [&] { return channel->handle.valid() || channel->closed; };
  const auto start = steady_clock::now();
  const std::optional<nanoseconds> limit = wait_limit(timeout_seconds);
  std::optional<steady_clock::time_point> deadline;
  if (limit) deadline = start + *limit;
  // A lock granted within a second was no wait worth telling of.
  platform::WaitNotice notice(what, "taken the moment its holder lets go", limit, start, seconds(1));
  for (;;) {
    auto until = deadline;
    if (auto due = notice.next_due(); due && (!until || *due < *until)) until = due;
    if (until) {
      channel->cv.wait_until(hold, *until, arrived);
    } else {
      channel->cv.wait(hold, arrived);
    }
    if (arrived()) break;
    const auto now = steady_clock::now();
    if (deadline && now >= *deadline) break;
    notice.tick(now);
  }
  if (channel->handle.valid()) return std::move(channel->handle);
  channel->receiver_gone = true;
  return std::nullopt;
}

Result<LockGuard> wait_for(const fs::path& path, platform::Fd handle, std::string_view label, double timeout_seconds,
                           platform::LockMode mode) {
  const std::string what =
      "the lock " + text::escaped_controls(label) + " (held by " + text::escaped_controls(owner_of(path)) + ")";
  if (auto granted = wait_in_mode(std::move(handle), timeout_seconds, what, mode)) {
    // The file names the one holder of an exclusive lock; a shared holder is one of many.
    if (mode == platform::LockMode::Exclusive) write_owner(granted->get());
    locks::granted();
    return LockGuard(path, std::move(*granted));
  }
  // The owner's text is whatever the lock file holds: its controls are shown, not sent to the terminal.
  return Error::InvalidInput("timed out after " + format_seconds(timeout_seconds) + "s waiting for " +
                             text::escaped_controls(label) + "; owner: " + text::escaped_controls(owner_of(path)) +
                             " (raise " +
                             std::string(kTimeoutVariable) + " if this wait is legitimate)");
}

}  // namespace

std::optional<platform::Fd> wait_exclusive(platform::Fd handle, double timeout_seconds, const std::string& what) {
  return wait_in_mode(std::move(handle), timeout_seconds, what, platform::LockMode::Exclusive);
}

Result<LockGuard> wait_for_lock(const fs::path& path, platform::Fd handle, std::string_view label,
                                double timeout_seconds) {
  return wait_for(path, std::move(handle), label, timeout_seconds, platform::LockMode::Exclusive);
}

Result<LockGuard> acquire(std::string_view name) {
  KORVEL_TRY_ASSIGN(double timeout, lock_timeout());
  KORVEL_TRY_ASSIGN(OpenLock lock, open_lock(name));
  return wait_for_lock(lock.path, std::move(lock.handle), name, timeout);
}

Result<LockGuard> acquire_shared(std::string_view name) {
  KORVEL_TRY_ASSIGN(double timeout, lock_timeout());
  KORVEL_TRY_ASSIGN(OpenLock lock, open_lock(name));
  return wait_for(lock.path, std::move(lock.handle), name, timeout, platform::LockMode::Shared);
}

Result<LockGuard> acquire_at(const fs::path& path) {
  KORVEL_TRY_ASSIGN(platform::Fd fd, open_lock_file(path));
  KORVEL_TRY_ASSIGN(double timeout, lock_timeout());
  return wait_for_lock(path, std::move(fd), path.string(), timeout);
}

Result<std::optional<LockGuard>> try_lock(std::string_view name, bool shared) {
  KORVEL_TRY_ASSIGN(OpenLock lock, open_lock(name));
  auto mode = shared ? platform::LockMode::Shared : platform::LockMode::Exclusive;
  if (platform::lock_nonblocking(lock.handle.get(), mode) != 0) return std::optional<LockGuard>();
  if (!shared) write_owner(lock.handle.get());
  granted();
  return std::optional<LockGuard>(LockGuard(std::move(lock.path), std::move(lock.handle)));
}

std::string holder_of(std::string_view name) {
  auto path = lock_path(name);
  return path.ok() ? owner_of(*path) : "unknown owner";
}

void set_granted_hook(void (*hook)()) { granted_hook.store(hook, std::memory_order_release); }

Result<bool> is_held(std::string_view name) {
  KORVEL_TRY_ASSIGN(fs::path path, lock_path(name));
  // Read-only is enough to probe: a lock file we may not write still gets an answer.
  int fd = platform::open_cloexec(path, O_RDONLY);
  if (fd == -ENOENT) return false;
  if (fd < 0) return error::io_error_errno("read the lock at", path.string(), -fd);
  platform::Fd handle(fd);
  int e = platform::lock_nonblocking(handle.get(), platform::LockMode::Exclusive);
  if (e == 0) {
    platform::unlock(handle.get());
    return false;
  }
  if (e == EWOULDBLOCK) return true;
  return error::io_error_errno("ask who holds the lock at", path.string(), e);
}

}  // namespace korvel::locks
