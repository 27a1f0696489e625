#include "registry/core_services.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "registry/file_text.hpp"
#include "registry/unicode_text.hpp"

namespace korvel::registry::core {

Result<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("KORVEL_HOME")) {
    if (!*home) return Error::InvalidInput("KORVEL_HOME is set but empty; unset it or give it a directory");
    return std::filesystem::path(home);
  }
  const char* profile = std::getenv("HOME");
  if (!profile || !*profile) return Error::InvalidInput("cannot find a home directory; set KORVEL_HOME to a directory");
  return std::filesystem::path(profile) / ".korvel";
}

namespace {
std::atomic<std::uint64_t> scratch_counter{0};

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Result<double> lock_timeout() {
  const char* raw = std::getenv("KORVEL_LOCK_TIMEOUT_SECONDS");
  if (!raw) return 900.0;
  std::string value = lossy_utf8(raw);
  std::string trimmed(trim_unicode_white_space(value));
  char* end = nullptr;
  double seconds = trimmed.empty() ? 0 : std::strtod(trimmed.c_str(), &end);
  if (trimmed.empty() || end != trimmed.c_str() + trimmed.size())
    return Error::InvalidInput(
        fmt::format("KORVEL_LOCK_TIMEOUT_SECONDS must be a number of seconds, not {}", quote_escaped(value)));
  if (!std::isfinite(seconds) || !(seconds > 0))
    return Error::InvalidInput(fmt::format(
        "KORVEL_LOCK_TIMEOUT_SECONDS must be a finite number of seconds above zero, not {}", quote_escaped(value)));
  return seconds;
}
}  // namespace

Result<void> write_atomically(const std::filesystem::path& target, std::string_view bytes) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::filesystem::path temp = target.parent_path() / fmt::format(".{}.{}-{}-{}", target.filename().string(), ::getpid(),
                                                                   nanos, scratch_counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return error::io_error_errno("write", target.string(), errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return error::io_error_errno("write", target.string(), err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return error::io_error_errno("write", target.string(), err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return error::io_error_errno("replace", target.string(), err);
  }
  int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return ok();
}

LockGuard& LockGuard::operator=(LockGuard&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

LockGuard::~LockGuard() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

Result<LockGuard> acquire(std::string_view name) {
  KORVEL_TRY_ASSIGN(double timeout, lock_timeout());
  KORVEL_TRY_ASSIGN(std::filesystem::path home, home_dir());
  std::filesystem::path dir = home / "locks";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return error::io_error("create", dir.string(), ec);
  std::filesystem::path file = dir / (sha256_hex(name) + ".lock");
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return error::io_error_errno("open the lock at", file.string(), errno);
  LockGuard guard(fd);
  auto start = std::chrono::steady_clock::now();
  auto limit = std::chrono::duration<double>(timeout);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return error::io_error_errno("open the lock at", file.string(), errno);
    if (std::chrono::steady_clock::now() - start >= limit) {
      FileText owner = read_file_bytes(file);
      std::string who(owner.ok ? trim_unicode_white_space(owner.text) : "");
      if (who.empty()) who = "unknown owner";
      return Error::InvalidInput(fmt::format(
          "timed out after {}s waiting for {}; owner: {} (raise KORVEL_LOCK_TIMEOUT_SECONDS if this wait is legitimate)",
          timeout, name, who));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string owner = fmt::format("pid={}", ::getpid());
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd, owner.data(), owner.size(), 0);
  }
  return guard;
}

std::string now_timestamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

}  // namespace korvel::registry::core
