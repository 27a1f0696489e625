#pragma once
// Why a workspace is kept, as the one sentence the prose and the JSON answers show.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace korvel::workspace {

// Why an entry cannot be shown to be a run root this program cut.
enum class Unproven { NotADirectory, ForeignName, NoRunClone, NoLender };

struct LeaseHeld {};
struct NoGateVerdict {};
// Written too recently: its age and the floor, in whole seconds.
struct InsideAgeFloor {
  std::uint64_t age_seconds = 0;
  std::uint64_t floor_seconds = 0;
};
struct NotWritable {};
struct CloneUnreadable {};
// Unpublished work, kept because the run root is among the newest of its family that hold some.
struct RecentUnpublished {
  std::vector<std::string> branches;
};
// The clone holds work no origin has and the checkout the branch was read out of lacks.
struct OnlyCopy {
  std::vector<std::string> branches;
  std::filesystem::path checkout;
};
// Processes still working inside after being asked to stop and then ended.
struct ProcessesInside {
  std::vector<std::uint32_t> processes;
};
// The clone holds work beyond its branches (edits, an operation in progress, a stash, commits on a
// detached HEAD, a tag or another ref) that neither an origin nor the source checkout carries;
// `what` says which, as one clause.
struct HoldsWork {
  std::string what;
};

using RetentionReason = std::variant<Unproven, LeaseHeld, NoGateVerdict, InsideAgeFloor, NotWritable, CloneUnreadable,
                                     RecentUnpublished, OnlyCopy, ProcessesInside, HoldsWork>;

// How many of a family's newest run roots holding unpublished work are always kept.
inline constexpr std::size_t kRecentUnpublishedKept = 3;

// The reason's sentence; never fails.
std::string retention_reason_text(const RetentionReason& reason);

// Each name in double quotes with backslash escapes, joined with ", ".
std::string branch_list_text(const std::vector<std::string>& branches);

}  // namespace korvel::workspace
