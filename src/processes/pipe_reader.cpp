#include "processes/pipe_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "error/error.hpp"

namespace korvel::processes {

namespace {
constexpr std::size_t kBuffer = 8192;
constexpr int kPollMs = 10;
}  // namespace

PipeOutput drain_pipe(const std::atomic<bool>& stop, platform::Fd pipe, std::optional<std::size_t> keep,
                      const PipeSink* sink, std::atomic<bool>* overflowed) {
  PipeOutput out;
  int fd = pipe.get();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    out.failure = error::os_error_text(errno);
    return out;
  }
  char buf[kBuffer];
  // Once stop is seen: how many bytes are still to be taken before ending.
  std::optional<std::size_t> budget;
  for (;;) {
    bool stopping = stop.load(std::memory_order_acquire);
    if (stopping && !budget) {
      int waiting = 0;
      if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) waiting = 0;
      budget = static_cast<std::size_t>(waiting);
    }
    std::size_t want = kBuffer;
    if (budget) {
      if (*budget == 0) break;
      want = std::min(want, *budget);
    }
    ssize_t n = ::read(fd, buf, want);
    if (n > 0) {
      const std::size_t got = static_cast<std::size_t>(n);
      if (sink) {
        (*sink)(std::string_view(buf, got));
        if (budget) *budget -= std::min(*budget, got);
        continue;
      }
      const std::size_t room = keep ? *keep - std::min(*keep, out.bytes.size()) : got;
      out.bytes.append(buf, std::min(room, got));
      out.cut += got - std::min(room, got);
      if (out.cut > 0 && overflowed) overflowed->store(true, std::memory_order_release);
      if (budget) *budget -= std::min(*budget, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;  // end of stream
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (stopping) break;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, kPollMs);
      continue;
    }
    out.failure = error::os_error_text(errno);
    break;
  }
  return out;  // the pipe closes here
}

}  // namespace korvel::processes
