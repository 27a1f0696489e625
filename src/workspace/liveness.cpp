#include "workspace/liveness.hpp"

#include "platform/parent_process.hpp"
#include "platform/system.hpp"

namespace korvel::workspace {

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto t = platform::process_start_time(pid);
  if (!t || *t == 0) return std::nullopt;
  return t;
}

std::uint32_t current_owner_pid() { return platform::current_pid(); }

std::optional<std::uint64_t> current_owner_started() { return process_start_time(platform::current_pid()); }

Owner session_owner() {
  const std::uint32_t parent = platform::parent_pid();
  if (parent > 1) {
    if (auto started = process_start_time(parent)) return Owner{parent, started};
  }
  return Owner{current_owner_pid(), current_owner_started()};
}

bool owner_is_live(std::uint32_t pid, std::optional<std::uint64_t> started) {
  if (!started) return false;
  auto now = process_start_time(pid);
  return now && *now == *started;
}

}  // namespace korvel::workspace
