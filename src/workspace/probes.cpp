#include "workspace/probes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

fs::path probe_name(const fs::path& dir) { return dir / (".sweep-probe-" + ids::unique_suffix()); }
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
