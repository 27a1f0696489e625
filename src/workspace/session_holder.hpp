#pragma once
// The short form of a session record that listings of who holds what are built from, with the
// decision whether the session is live.

#include <cstdint>
#include <filesystem>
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
  bool stale = false;  // closed, or not in use

  friend bool operator==(const SessionHolder&, const SessionHolder&) = default;
};

// The entry of a stored session record; stale unless it is open and in use (session_in_use_now).
SessionHolder session_holder(const Record& record);

}  // namespace korvel::workspace
