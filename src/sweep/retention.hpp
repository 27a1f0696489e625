#pragma once
// Why a workspace is kept, as the one sentence the prose and the JSON answers show.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace korvel::sweep {

struct LeaseHeld {};
struct NotWritable {};
struct CloneUnreadable {};
// The clone holds work no origin has and the checkout the branch was read out of lacks.
struct OnlyCopy {
  std::vector<std::string> branches;
  std::filesystem::path checkout;
};
// Processes still working inside after being asked to stop and then ended.
struct ProcessesInside {
  std::vector<std::uint32_t> processes;
};

using RetentionReason = std::variant<LeaseHeld, NotWritable, CloneUnreadable, OnlyCopy, ProcessesInside>;

// The reason's sentence; never fails.
std::string retention_reason_text(const RetentionReason& reason);

// Each name in double quotes with backslash escapes, joined with ", ".
std::string branch_list_text(const std::vector<std::string>& branches);

}  // namespace korvel::sweep
