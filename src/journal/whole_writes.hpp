#pragma once
// Whole writes of files through descriptors closed on every path.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "platform/fd.hpp"

namespace korvel::journal {

using platform::Fd;

// Writes every byte (resuming after interruptions); on failure sets `failure` to the reason.
inline bool write_all(int fd, std::string_view data, std::string& failure) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = error::os_error_text(errno);
      return false;
    }
    if (n == 0) {
      failure = "failed to write whole buffer";
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace korvel::journal
