#pragma once
// The core services the registry needs (home directory, atomic writes, named locks,
// timestamps), kept behind this one header as the module's seam onto the core.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace korvel::registry::core {

// KORVEL_HOME, else ".korvel" under the user profile directory (HOME here).
Result<std::filesystem::path> home_dir();

// Writes a sibling temporary file and renames it over `target`.
Result<void> write_atomically(const std::filesystem::path& target, std::string_view bytes);

// An exclusive named lock under the home directory's `locks`; released on destruction.
class LockGuard {
 public:
  LockGuard() = default;
  explicit LockGuard(int fd) : fd_(fd) {}
  LockGuard(LockGuard&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockGuard& operator=(LockGuard&& o) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard();

 private:
  int fd_ = -1;
};

// Waits at most KORVEL_LOCK_TIMEOUT_SECONDS (900 when unset).
Result<LockGuard> acquire(std::string_view name);

// RFC 3339 UTC with milliseconds.
std::string now_timestamp();

}  // namespace korvel::registry::core
