#pragma once
// Named file locks under the home directory's "locks" directory, and locks on lock files
// at explicit paths. A blocking acquire gives up after KORVEL_LOCK_TIMEOUT_SECONDS and
// names the holder; a held lock is a guard that releases it on every path.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "platform/fd.hpp"

namespace korvel::locks {

// Owns one open handle of a lock file on which this process holds a lock.
class LockGuard {
 public:
  LockGuard() = default;
  LockGuard(std::filesystem::path path, platform::Fd handle) : path_(std::move(path)), handle_(std::move(handle)) {}
  ~LockGuard() { release(); }
  LockGuard(LockGuard&&) noexcept = default;
  LockGuard& operator=(LockGuard&& o) noexcept {
    if (this != &o) {
      release();
      path_ = std::move(o.path_);
      handle_ = std::move(o.handle_);
    }
    return *this;
  }
  const std::filesystem::path& path() const { return path_; }
  bool held() const { return handle_.valid(); }
  // Unlocks and closes the handle; the lock file stays.
  void release();

 private:
  std::filesystem::path path_;
  platform::Fd handle_;
};

// The name of the time-limit setting.
inline constexpr std::string_view kTimeoutVariable = "KORVEL_LOCK_TIMEOUT_SECONDS";

// KORVEL_LOCK_TIMEOUT_SECONDS in seconds (900 when unset), or the error naming its value.
Result<double> lock_timeout();
// The setting read from a given value (nullopt: unset); what lock_timeout() uses.
Result<double> parse_lock_timeout(const std::optional<std::string>& value);
// The time limit of a wait as a duration; nothing when it is too long to have one (about 292
// years, beyond what nanoseconds count).
std::optional<std::chrono::nanoseconds> wait_limit(double timeout_seconds);
// Seconds in the shortest decimal form that reads back the same, never with an exponent.
std::string format_seconds(double seconds);

// {home}/locks/{sha256 hex of the name}.lock
Result<std::filesystem::path> lock_path(std::string_view name);

struct OpenLock {
  std::filesystem::path path;
  platform::Fd handle;
};
// Creates the locks directory and opens (creating) the lock file of the name.
Result<OpenLock> open_lock(std::string_view name);
// Opens (creating) the file at the path; no directory is created.
Result<platform::Fd> open_lock_file(const std::filesystem::path& path);

// Blocks until the exclusive lock is held or the time limit passes.
Result<LockGuard> acquire(std::string_view name);
// The same for the shared lock.
Result<LockGuard> acquire_shared(std::string_view name);
Result<LockGuard> acquire_at(const std::filesystem::path& path);
// The lock when granted at once (shared or exclusive), nothing when it is not.
Result<std::optional<LockGuard>> try_lock(std::string_view name, bool shared);
// True when some process holds the lock in either mode. Creates nothing.
Result<bool> is_held(std::string_view name);

// Waits on a lock thread for at most `timeout_seconds`; on success writes the owner record.
Result<LockGuard> wait_for_lock(const std::filesystem::path& path, platform::Fd handle, std::string_view label,
                                double timeout_seconds);
// Writes "pid={this process id}" over the whole file; failures are ignored.
void write_owner(int handle);

// Run on the granted thread each time a lock is granted: whatever that thread remembers of the
// repositories is forgotten, since the holder before it may have changed them. The git layer
// registers what empties its answers; nothing runs before it does.
void set_granted_hook(void (*hook)());

}  // namespace korvel::locks
