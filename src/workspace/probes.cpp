#include "workspace/probes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ids/ids.hpp"
#include "platform/own_file.hpp"
#include "platform/fd.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace korvel::workspace {

namespace {
bool set_times(const fs::path& dir, const struct stat& st) {
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  return ::utimensat(AT_FDCWD, dir.c_str(), times, 0) == 0;
}

constexpr std::string_view kProbePrefix = ".sweep-probe-";

fs::path probe_name(const fs::path& dir) { return dir / (std::string(kProbePrefix) + ids::unique_suffix()); }

// The process a probe's name says made it: "<pid>-<time>-<counter>" after the prefix.
std::optional<pid_t> prober(std::string_view name) {
  if (!name.starts_with(kProbePrefix)) return std::nullopt;
  name.remove_prefix(kProbePrefix.size());
  std::uint64_t pid = 0;
  std::size_t at = 0;
  for (; at < name.size() && name[at] >= '0' && name[at] <= '9' && pid < (1ULL << 31); ++at)
    pid = pid * 10 + static_cast<std::uint64_t>(name[at] - '0');
  if (at == 0 || pid == 0 || pid >= (1ULL << 31) || at >= name.size() || name[at] != '-') return std::nullopt;
  int dashes = 0;
  for (std::size_t i = at; i < name.size(); ++i) {
    if (name[i] == '-') ++dashes;
    else if (name[i] < '0' || name[i] > '9') return std::nullopt;
  }
  if (dashes != 2 || name.back() == '-') return std::nullopt;
  return static_cast<pid_t>(pid);
}
}  // namespace

bool probe_writable(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Setting the times back is itself a write the owner (or a privileged user) may do.
  if (!set_times(dir, st)) return false;
  bool ok = true;
  fs::path sub = probe_name(dir);
  if (::mkdir(sub.c_str(), 0700) != 0) ok = false;
  else if (::rmdir(sub.c_str()) != 0) ok = false;
  if (ok) {
    fs::path file = probe_name(dir);
    int fd = platform::open_own_file(file, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) ok = false;
    else {
      ::close(fd);
      if (::unlink(file.c_str()) != 0) ok = false;
    }
  }
  if (!set_times(dir, st)) ok = false;
  return ok;
}

bool finish_left_probe(const fs::path& entry, bool dry_run) {
  auto pid = prober(entry.filename().native());
  if (!pid) return false;
  // Only a prober that is gone: a running one removes its probe itself. Its pid taken by another
  // process since keeps the probe.
  if (*pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH) return false;
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  if (S_ISREG(st.st_mode)) {
    if (st.st_size != 0) return false;
    return dry_run || ::unlink(entry.c_str()) == 0;
  }
  if (!S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  if (!fs::is_empty(entry, ec) || ec) return false;
  // rmdir refuses a directory something was put in since.
  return dry_run || ::rmdir(entry.c_str()) == 0;
}

bool probe_tree_writable(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec) return false;
  if (status.type() != fs::file_type::directory) return true;
  if (!probe_writable(path)) return false;
  fs::directory_iterator it(path, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    if (!probe_tree_writable(it->path())) return false;
  }
  return !ec;
}

}  // namespace korvel::workspace
