#pragma once
// Operating-system services other than child processes: whole-file locks, process
// identity, paths, file times, the environment and the clock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

#include "error/error.hpp"
#include "platform/fd.hpp"

namespace korvel::platform {

// ---- whole-file locks (flock(2): they belong to the open file description, so a second
// handle in the same process is a separate holder; flock(1) takes the same locks) ----
enum class LockMode { Shared, Exclusive };
// Blocks until granted. Returns 0 or the errno value.
int lock_blocking(int fd, LockMode mode);
// Fails at once when another holder is in the way: 0 granted, EWOULDBLOCK held elsewhere,
// any other errno value a failure.
int lock_nonblocking(int fd, LockMode mode);
void unlock(int fd);

// Opens a file close-on-exec. Returns the descriptor or the errno value as a negative number.
int open_cloexec(const std::filesystem::path& path, int flags, unsigned mode = 0666);

// ---- processes ----
std::uint32_t current_pid();
// The start time of a live process: the raw starttime field of /proc/<pid>/stat (clock
// ticks since boot), the same for the whole life of the process. nullopt when there is no
// such process or it has ended (a zombie counts as ended).
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);
// True when pid names a live process that started at `start_time`.
bool is_same_live_process(std::uint32_t pid, std::uint64_t start_time);

// ---- paths and files ----
// The final path of a path (links resolved, absolute), or the errno as the error.
Result<std::filesystem::path> final_path(const std::filesystem::path& path);
// The final path of an open handle.
Result<std::filesystem::path> final_path_of(int fd);

struct FileTimes {
  std::chrono::system_clock::time_point modified;
  std::chrono::system_clock::time_point accessed;
  std::optional<std::chrono::system_clock::time_point> created;  // when the file system keeps it
};
// Follows links like stat(2). Fails as
// "cannot read {path}: {reason}".
Result<FileTimes> file_times(const std::filesystem::path& path);

// The type of the entry itself, never of what a symbolic link points to: a link is a link
// (so nothing is listed or deleted through one). `error` is 0 or the errno value.
enum class EntryKind { Directory, Regular, Link, Other };
struct EntryType {
  int error = 0;
  EntryKind kind = EntryKind::Other;
};
EntryType entry_type(const std::filesystem::path& path);

// ---- memory ----
// Keeps large blocks in the process's heap once freed: a command that reads a large file more
// than once (the registry, say) then reuses the memory of the first reading instead of having
// the system map and clear fresh pages for each. The process is short-lived, so nothing is lost
// by not handing them back early.
void keep_freed_memory();

// ---- terminals ----
// True when the descriptor is open on a terminal.
bool is_terminal(int fd);

// ---- environment ----
// The variable's value when it is set (possibly empty).
std::optional<std::string> get_env(const char* name);
// The user profile directory: HOME when it is set and not empty.
std::optional<std::string> user_profile_dir();
// The hardware threads this process may run on (sched_getaffinity); 1 when that cannot be read.
unsigned usable_hardware_threads();

// ---- clock ----
// The system time at full precision.
std::chrono::system_clock::time_point system_now();
// The monotonic clock as whole seconds and nanoseconds, so that a bound added to it can be
// tested against the largest instant it can hold.
struct MonotonicInstant {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};
MonotonicInstant monotonic_now();

}  // namespace korvel::platform
