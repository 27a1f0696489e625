#include "registry/file_text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace korvel::registry {

FileText read_file_bytes(const std::filesystem::path& file) {
  FileText out;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      ::close(fd);
      out.text.clear();
      return out;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.ok = true;
  return out;
}

}  // namespace korvel::registry
