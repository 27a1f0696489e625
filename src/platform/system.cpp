/*
 * Wraps Linux calls for locks, process identity, paths, file times, terminals, the environment and
 * clocks. Failures that are reported come back as values: an errno, a negative errno, an empty
 * optional or an error Result, depending on the function. A process is identified by its pid
 * together with the start time read from /proc, since the system reuses pids.
 */
#include "platform/system.hpp"
#include "platform/parent_process.hpp"
#include "platform/terminal.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace korvel::platform {

int lock_blocking(int fd, LockMode mode) {
  for (;;) {
    if (::flock(fd, mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) == 0) return 0;
    // A signal handler that interrupts the wait gives EINTR, which says nothing about the lock, so
    // the call is repeated.
    if (errno != EINTR) return errno;
  }
}

int lock_nonblocking(int fd, LockMode mode) {
  for (;;) {
    if (::flock(fd, (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

void unlock(int fd) { ::flock(fd, LOCK_UN); }

int open_cloexec(const std::filesystem::path& path, int flags, unsigned mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    // Negated so that a failure cannot be taken for a descriptor, which is 0 or more.
    if (errno != EINTR) return -errno;
  }
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t parent_pid() {
  const pid_t p = ::getppid();
  // getppid gives 0 for a parent outside this pid namespace; process_start_time answers nullopt
  // for that value.
  return p > 0 ? static_cast<std::uint32_t>(p) : 0;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // The command name (field 2) may hold blanks and parentheses: fields resume after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  rest >> state;  // field 3
  // A zombie keeps its stat entry until it is reaped, so being able to read the file does not
  // prove that the process still runs.
  if (state.empty() || state == "Z" || state == "X" || state == "x") return std::nullopt;
  std::string field;
  // The state was field 3, so these 19 reads cover fields 4 to 22 and leave the last one, the
  // start time, in field.
  for (int i = 4; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  char* end = nullptr;
  // strtoull reports overflow through errno and does not clear it on success, so an old value must
  // be reset first. The end checks refuse a field without digits or with text after them.
  errno = 0;
  unsigned long long v = std::strtoull(field.c_str(), &end, 10);
  if (errno != 0 || end == field.c_str() || *end != '\0') return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

bool is_same_live_process(std::uint32_t pid, std::uint64_t start_time) {
  auto now = process_start_time(pid);
  // An empty result means the process has ended or could not be read, and both count as not the
  // same process.
  return now && *now == start_time;
}

void keep_freed_memory() {
  constexpr int kLarge = 1 << 30;
  ::mallopt(M_MMAP_THRESHOLD, kLarge);
  ::mallopt(M_TRIM_THRESHOLD, kLarge);
}

Result<std::filesystem::path> final_path(const std::filesystem::path& path) {
  // With a null buffer realpath allocates the result, which must be released with free once it is
  // copied. It fails if a component of the path does not exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return error::io_error_errno("resolve", path.string(), errno);
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

Result<std::filesystem::path> final_path_of(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return error::io_error_errno("resolve", link, errno);
  // readlink cuts a long target without an error and adds no terminator. A full buffer of 4096
  // bytes may therefore hold a cut path and is refused, and the string below is built from n.
  if (static_cast<std::size_t>(n) >= sizeof buf) return error::io_error_errno("resolve", link, ENAMETOOLONG);
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

namespace {
std::chrono::system_clock::time_point from_timespec(std::int64_t sec, std::uint32_t nsec) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(sec) + nanoseconds(nsec)));
}
}  // namespace

Result<FileTimes> file_times(const std::filesystem::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return error::io_error_errno("read", path.string(), errno);
  FileTimes t;
  t.modified = from_timespec(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  t.accessed = from_timespec(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  // The kernel sets this mask bit only when it supplied a birth time; without it created stays
  // empty instead of holding a meaningless date.
  if (sx.stx_mask & STATX_BTIME) t.created = from_timespec(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return t;
}

EntryType entry_type(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {errno, EntryKind::Other};
  if (S_ISLNK(st.st_mode)) return {0, EntryKind::Link};
  if (S_ISDIR(st.st_mode)) return {0, EntryKind::Directory};
  if (S_ISREG(st.st_mode)) return {0, EntryKind::Regular};
  return {0, EntryKind::Other};
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

bool in_terminal_foreground() {
  // Opening /dev/tty fails when there is no controlling terminal. It reaches that terminal even
  // when the standard streams are redirected.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return false;
  // tcgetpgrp gives -1 on failure, which matches no process group, so a failure also answers
  // false.
  const bool foreground = ::tcgetpgrp(tty) == ::getpgrp();
  ::close(tty);
  return foreground;
}

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> user_profile_dir() {
  auto home = get_env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return home;
}

unsigned usable_hardware_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call also fails when the kernel's CPU mask is wider than cpu_set_t, and the fallback below
  // then applies.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // The count cannot be had: one, rather than a machine-wide count that ignores the affinity.
  return 1;
}

std::chrono::system_clock::time_point system_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return from_timespec(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

MonotonicInstant monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return MonotonicInstant{static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

}  // namespace korvel::platform
