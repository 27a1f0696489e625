#pragma once
// Supervised child runs of the git layer: null standard input, both output streams captured,
// a deadline after which the child is killed. Argument vectors only, never a shell.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::git::child {

// The setting of the most korvel keeps of each output stream of a git child (and of a hook).
inline constexpr const char* kOutputLimitVariable = "KORVEL_GIT_OUTPUT_LIMIT";

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct Spec {
  std::string program;                 // a path, or a bare name looked up on PATH
  std::vector<std::string> args;       // argv[1..]
  EnvPairs set;                        // set in order over the inherited environment
  std::vector<std::string> unset;      // removed from the inherited environment first
  std::optional<std::filesystem::path> dir;
  std::chrono::nanoseconds limit{};
  // The most of each output stream that is kept; a child that prints more is ended.
  std::size_t keep = 0;
  // The child leads a group of its own, so a kill at the deadline ends what it started too.
  bool own_process_group = false;
  // Everything the child starts is held below a keeper and ends with this program, however it
  // ends (platform::ProcessSpec::contain_descendants).
  bool contain_descendants = false;
};

struct Finished {
  std::string out, err;
  std::vector<std::string> out_problem, err_problem;  // at most one text each
  int code = 0;
};

enum class Fail { Start, TimedOut, Collect, Overflow };

struct Outcome {
  std::optional<Finished> done;
  Fail fail = Fail::Start;
  int err_no = 0;           // for Start and Collect
  double elapsed = 0;       // seconds, for TimedOut
  bool on_stdout = true;    // for Overflow: which stream went past the limit
};

Outcome run(const Spec& spec);

// The seconds of a limit in shortest decimal form ("600", "0.5").
std::string seconds_text(std::chrono::nanoseconds limit);

}  // namespace korvel::git::child
