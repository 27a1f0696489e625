#pragma once
// What one sweep found and did: the families it listed and those it only named, what it removed
// and what it kept with the reason, and the session records it swept.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/min_age.hpp"
#include "retire/retire_finished.hpp"
#include "workspace/retention.hpp"

namespace korvel::sweep {

struct ExaminedFamily {
  std::optional<std::uint64_t> roots;  // absent when the family directory does not exist
  std::filesystem::path path;
  std::vector<std::string> unreadable;  // byte order
  std::string family;
};

struct UnexaminedFamily {
  std::filesystem::path path;
  std::string reason;
  std::string owner;
  std::string family;
};

struct ReclaimedWorkspace {
  std::vector<std::uint32_t> processes;  // the sweep looks for none
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

struct RetainedWorkspace {
  std::filesystem::path path;
  workspace::RetentionReason why;
};

struct KeptYoung {
  std::uint64_t age_seconds = 0;
  std::uint64_t floor_seconds = 0;
};
struct Forgotten {};
struct NotRemovable {
  std::string message;
};
using RecordDisposition = std::variant<KeptYoung, Forgotten, NotRemovable>;

struct SweptSessionRecord {
  std::filesystem::path path;
  std::string session;
  std::string branch;
  RecordDisposition disposition;
  // Forgotten only once the run root it names is gone, after the finished-branches pass.
  std::optional<std::filesystem::path> awaits_run_root{};
};

struct SweepReport {
  std::filesystem::path root;
  std::vector<ExaminedFamily> examined;
  std::vector<UnexaminedFamily> not_examined;
  std::vector<ReclaimedWorkspace> reclaimed;
  std::vector<RetainedWorkspace> retained;
  std::vector<SweptSessionRecord> session_records;
  std::optional<retire::FinishedBranchesReport> finished_branches;  // absent: not examined
  cli::MinAge min_age;
  bool dry_run = false;
};

}  // namespace korvel::sweep
