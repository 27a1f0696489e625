#pragma once
// Whether a session, or a place a session worked in, is in use now. A session is its agent's
// until the agent closes it: while its owner runs, while any process works in its run root or
// worktree, and, while it is open, until it has gone unused for the age floor. Agents run each
// command in a shell that exits at once, so the owner alone says little. Every path that is
// about to take, reset or remove a session's record or place asks here first, and only then
// applies its own test of what the place holds.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "workspace/session_record.hpp"

namespace korvel::workspace {

// How long an open session stays in use after its last use when nothing else holds it.
inline constexpr std::chrono::seconds kDefaultUseFloor{24 * 60 * 60};

struct OwnerRuns {
  std::uint32_t pid = 0;
};
struct WorkedInBy {
  std::uint32_t pid = 0;
};
struct UsedLately {
  std::chrono::nanoseconds age{};
};
using InUse = std::variant<OwnerRuns, WorkedInBy, UsedLately>;

// "its owner, process 12, still runs", "process 34 works in it", "it was used 5 seconds ago".
std::string in_use_text(const InUse& use);

// The newest last-write time of the path and everything under it (now when unreadable).
std::filesystem::file_time_type newest_write_time(const std::filesystem::path& path);

// When the session was last used: its record and event stream (every command on it writes
// one), and for an open session its worktree's files, index, HEAD and HEAD's log.
std::filesystem::file_time_type last_used(const Record& record);

// A live holder of the session, open or closed: its owner, or a process working in its run root
// or worktree. The age is not asked.
std::optional<InUse> session_held(const Record& record);

// session_held, or for an open session a use younger than `floor`.
std::optional<InUse> session_in_use(const Record& record,
                                    std::chrono::nanoseconds floor = kDefaultUseFloor);

// Whether the session is in use, the cheap questions first: session_in_use finds it so, or a run
// of it holds its run lock. What `session holders`, `status` and the pool call a live session,
// by the same judgement that keeps its branch and place.
bool session_in_use_now(const Record& record, std::chrono::nanoseconds floor = kDefaultUseFloor);

// A process working in the place: its working directory, its root or an open file under it.
std::optional<std::uint32_t> place_worked_in(const std::filesystem::path& place);

// Whether the place is in use: a session of `records` whose run root it is (the same directory,
// however spelled) is in use, or a process works in it. A closed slot session holds no slot:
// its close returned it.
std::optional<InUse> place_in_use(const std::filesystem::path& place, std::span<const Record> records,
                                  std::chrono::nanoseconds floor = kDefaultUseFloor);

// Whether two paths name the same place: equal component by component, or the same file.
bool same_place(const std::filesystem::path& a, const std::filesystem::path& b);

// session_in_use asked by a caller about to take the session up: the processes this one descends
// from are no other's use (an agent resuming its own session from the shell it works in), and a
// session whose live owner is one of them is the caller's own.
std::optional<InUse> in_use_by_another(const Record& record, std::chrono::nanoseconds floor = kDefaultUseFloor);

// Reads the process table again at the next question instead of answering from the last read.
void forget_process_places();

}  // namespace korvel::workspace
