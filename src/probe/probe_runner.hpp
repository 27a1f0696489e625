#pragma once
// Running one prepared release probe and turning what it printed into an answer. A probe
// never fails its caller: whatever goes wrong is a not-answered answer whose reason begins
// with the probe's label.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "probe/answer.hpp"

namespace korvel::probe {

struct ProbeCommand {
  std::string program;  // a path, or a name looked up on PATH
  std::vector<std::string> args;
  std::filesystem::path cwd;
  // The working directory is the probe's scratch: removed with everything in it once the probe
  // and all it started have ended, on every path.
  bool scratch_cwd = false;
};

// The child gets only PATH, HOME, SYSTEMROOT and USERPROFILE, the null device as its input,
// and a process group of its own, so the time limit ends everything it started.
probe::ReleaseAnswer run_probe(const ProbeCommand& command, std::uint64_t timeout_seconds, const std::string& label);

// What printed output means, once the probe exited 0.
probe::ReleaseAnswer judge_output(std::string_view out, const std::string& label);
// "{label} exited {code}" with " and said {…}" holding the first 400 characters of the
// redacted standard error.
std::string exit_reason(const std::string& label, std::int32_t code, std::string_view err);

}  // namespace korvel::probe
