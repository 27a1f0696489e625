#pragma once
// The short form of a session record that listings of who holds what are built from, with the
// decision whether a live process still owns the session.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "labels/labels.hpp"
#include "workspace/session_record.hpp"
#include "workspace/session_state_kind.hpp"

namespace korvel::workspace {

struct SessionHolder {
  std::string token;
  std::string identity;
  std::string branch;
  std::filesystem::path worktree;
  LabelMap labels;
  std::uint32_t owner_pid = 0;
  SessionState state = SessionState::Open;
  bool stale = false;  // no live process owns the session

  friend bool operator==(const SessionHolder&, const SessionHolder&) = default;
};

// The fields of a session record that a holder entry keeps or decides on: the entry, whose
// staleness is still to be decided, and the owner's start time as recorded.
struct HolderSource {
  SessionHolder entry;
  std::optional<std::uint64_t> owner_started;
};

// The current start time of the process with an id; absent when none runs.
using StartTimeLookup = std::function<std::optional<std::uint64_t>(std::uint32_t pid)>;

// Builds the entry, consuming the record's fields. Stale: a closed session; an open one
// recorded without a start time; or one whose owner id now runs with another start time or
// not at all. Never fails.
SessionHolder session_holder(HolderSource record, const StartTimeLookup& start_time_of);
// The same, asking the operating system about the owner.
SessionHolder session_holder(HolderSource record);
// The entry of a stored session record.
SessionHolder session_holder(const Record& record);

}  // namespace korvel::workspace
