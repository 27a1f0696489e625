#include "git/repo_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace korvel::git {

namespace {

double lock_limit_seconds() {
  const char* v = std::getenv("KORVEL_LOCK_TIMEOUT_SECONDS");
  if (!v) return 900;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  if (end == v || !(d > 0) || d > 1e9) return 900;
  return d;
}

}  // namespace

Result<RepoLock> RepoLock::acquire(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    return Error::InvalidInput(fmt::format("cannot open the lock {}: {} (os error {})", file.string(), std::strerror(e), e));
  }
  const double limit = lock_limit_seconds();
  const auto start = std::chrono::steady_clock::now();
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int e = errno;
      ::close(fd);
      return Error::InvalidInput(fmt::format("cannot lock {}: {} (os error {})", file.string(), std::strerror(e), e));
    }
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= limit) {
      ::close(fd);
      return Error::InvalidInput(fmt::format(
          "timed out after {}s waiting for the lock {}; another korvel process holds it (raise the wait with "
          "KORVEL_LOCK_TIMEOUT_SECONDS)",
          limit, file.string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    ssize_t w = ::pwrite(fd, pid.data(), pid.size(), 0);
    (void)w;
  }
  return RepoLock(fd);
}

RepoLock::~RepoLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace korvel::git
