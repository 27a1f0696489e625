// Test helper: claims a merge-queue ticket and logs its turn at the head.
//   queue_worker QUEUE LOG HOLD_MS         enter, hold, leave, exit
//   queue_worker QUEUE LOG hang            enter, then wait to be killed
// A fourth argument names a file that gets one line "poll" each time the worker, still waiting,
// has looked at the queue again.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "merge_queue/merge_queue.hpp"

namespace {
void log_line(const char* path, const std::string& line) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 64;
  const char* polls = argc == 5 ? argv[4] : nullptr;
  auto ticket = korvel::merge_queue::with_ticket(argv[1], [polls] {
    if (polls) log_line(polls, "poll");
    return false;
  });
  if (!ticket) {
    std::fprintf(stderr, "korvel: %s\n", ticket.error().fmt().c_str());
    return ticket.error().exit_code();
  }
  std::string pid = std::to_string(::getpid());
  log_line(argv[2], "enter " + pid);
  if (std::string(argv[3]) == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
  log_line(argv[2], "leave " + pid);
  return 0;
}
