#pragma once
// Child processes: an argument vector (never a shell), pipes for standard output and
// standard error, standard input from a buffer or the null device, a deadline and a kill.
// Every descriptor the program opens is close-on-exec, so a child never inherits
// another child's pipe end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "error/error.hpp"
#include "platform/fd.hpp"

namespace korvel::platform {

// How a child ended.
struct ChildExit {
  enum class Form { Exited, Signaled };
  Form form = Form::Exited;
  std::int32_t value = 0;  // the status code, or the signal number

  static ChildExit exited(std::int32_t code) { return {Form::Exited, code}; }
  static ChildExit signaled(std::int32_t sig) { return {Form::Signaled, sig}; }
  bool success() const { return form == Form::Exited && value == 0; }
  friend bool operator==(const ChildExit&, const ChildExit&) = default;
};

struct ProcessSpec {
  // argv[0] is the program: a path when it holds a "/", else looked up on PATH.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  // When set, the child's whole environment ("NAME=value" entries); else the program's own.
  std::optional<std::vector<std::string>> env;
  // Applied on top of the base environment: a value sets, std::nullopt removes.
  std::map<std::string, std::optional<std::string>> env_overrides;
  // Standard input: these bytes, then end of file; std::nullopt gives the null device.
  std::optional<std::string> stdin_data;
  // Start the child in a process group of its own, so that kill() also ends every
  // process it started (a grandchild cannot outlive the deadline).
  bool own_process_group = false;
  // Hold every process the child starts, in any process group or session, below a keeper of
  // its own (platform/contained.hpp): kill() then ends the whole tree, end_descendants() ends
  // what is left of it once the child has ended, and nothing of it outlives this program.
  bool contain_descendants = false;
  // With contain_descendants: a directory removed with everything in it once the whole tree has
  // ended, even when this program was killed meanwhile (a scratch directory the child works in).
  std::optional<std::filesystem::path> remove_after;
};

// A started child. The destructor kills and reaps a child still running, so none is left behind.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The read ends of the child's standard output and standard error (take them to read).
  Fd& stdout_fd() { return out_; }
  Fd& stderr_fd() { return err_; }

  // Waits until the child ends or the deadline passes; nullopt when it is still running.
  std::optional<ChildExit> wait_until(std::chrono::steady_clock::time_point deadline);
  std::optional<ChildExit> wait_for(std::chrono::milliseconds timeout) {
    return wait_until(std::chrono::steady_clock::now() + timeout);
  }
  ChildExit wait();
  // SIGKILL to the child (to its whole group when started in its own group).
  void kill();
  // Kills (as above) and reaps; the end it had if it already ended.
  ChildExit kill_and_wait();
  bool finished() const { return exit_.has_value(); }
  // For a child started with contain_descendants: ends every process still left of its tree
  // and waits, at most `bound`, until none is left. Nothing for any other child.
  void end_descendants(std::chrono::milliseconds bound = std::chrono::milliseconds(2000));
  // True when the child has ended but how it ended could not be learned.
  bool exit_unknown() const { return exit_unknown_; }

 private:
  friend Result<Child> spawn(const ProcessSpec& spec, int* start_errno);
  void finish_stdin();
  std::optional<ChildExit> try_reap(bool block);
  std::optional<ChildExit> read_report(int timeout_ms);
  pid_t pid_ = -1;
  bool own_group_ = false;
  bool exit_unknown_ = false;
  pid_t keeper_ = -1;
  Fd control_, status_;
  Fd out_, err_;
  Fd pidfd_;
  std::optional<ChildExit> exit_;
  struct StdinWriter;
  StdinWriter* stdin_ = nullptr;
};

// Starts the child. A program that cannot be started fails with
// "cannot run {program}: {reason}" (invalid input); `start_errno`, when given, then gets the
// errno value, for callers that word the failure themselves.
Result<Child> spawn(const ProcessSpec& spec, int* start_errno = nullptr);

// Decodes a waitpid status.
ChildExit exit_from_status(int status);

// The first of "git.exe", "git.cmd", "git.bat" and "git", in that order, that each directory
// of the search path holds as a file that can be started, the directories taken in order and an
// empty entry naming the working directory; made absolute, links kept.
std::optional<std::filesystem::path> find_git_on_path(std::string_view search_path);

// The git executable: found once per process on PATH, else the bare name "git".
const std::string& locate_git();

}  // namespace korvel::platform
