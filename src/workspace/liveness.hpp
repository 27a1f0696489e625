#pragma once
// Owners of sessions and slot claims: a process id and that process's start time. An owner is
// live only while a process with that id runs with exactly that start time, so a reused id
// never passes for the old owner.

#include <cstdint>
#include <optional>

namespace korvel::workspace {

// The start time of the live process with this id (stable for the life of the process), or
// nothing: id 0, no such process, or one that has ended. Never fails.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// The current process as an owner.
std::uint32_t current_owner_pid();
std::optional<std::uint64_t> current_owner_started();

// The owner of a session this process opens or adopts: the process that asked for it, which
// goes on working in it after this command ends. Without a caller worth naming (none, or the
// system's first process, which never ends), this process itself.
struct Owner {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> started;
};
Owner session_owner();

// True when the recorded owner still runs; an owner recorded without a start time never does.
bool owner_is_live(std::uint32_t pid, std::optional<std::uint64_t> started);

}  // namespace korvel::workspace
