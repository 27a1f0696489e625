#pragma once
// What a publishing push wrote, kept as evidence: as a journal artifact and, under the run
// root, as a numbered gate log beside the run; then the push event that points to both.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "git/remote.hpp"
#include "journal/kinds.hpp"
#include "stream/stream.hpp"

namespace korvel::merge_path {

// A branch's gate-log directory keeps at most this many logs.
inline constexpr std::size_t kKeptGateLogs = 10;

struct PreservedLog {
  std::optional<std::string> artifact;
  std::optional<std::filesystem::path> file;
};

// The number of a gate log file "gate-NNNN.log" (four digits, above zero), or none.
std::optional<std::uint32_t> gate_log_number(const std::filesystem::path& entry);

// "{run root}/gate-logs/{path-safe branch}".
std::filesystem::path gate_log_dir(const std::filesystem::path& run_root, const std::string& branch);

// Keeps the push's text and records the push event. Never fails: a copy that cannot be kept
// is a warning, and the event is recorded anyway.
PreservedLog preserve_merge_path_log(stream::EventStream& stream, const std::string& branch,
                                     const git::PushOutcome& push, const std::optional<std::filesystem::path>& run_root,
                                     records::Phase phase, const std::optional<std::string>& head);

}  // namespace korvel::merge_path
