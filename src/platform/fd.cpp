#include "platform/fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace korvel::platform {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int make_pipe(Pipe& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  out.read.reset(fds[0]);
  out.write.reset(fds[1]);
  return 0;
}

}  // namespace korvel::platform
