#pragma once
// Test fixtures: scratch directories, running commands, small git repositories.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel::test_support {

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "korvel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

struct CmdResult {
  int exit_code = -1;  // 128 + signal when killed by a signal
  std::string out;
  std::string err;
  bool timed_out = false;  // run_bounded killed it at its time limit
};

// What a bounded run may take: its time, after which its whole process group is killed, and the
// address space it may map, so that a runaway read fails instead of taking the machine's memory.
struct RunLimits {
  std::chrono::milliseconds time{10000};
  std::uint64_t memory_bytes = std::uint64_t{3} << 30;
};

// The current environment with `env` laid over it (a value of std::nullopt removes the
// variable), as NAME=VALUE entries.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& env);

// Runs argv (no shell) in cwd with the current environment plus `env` overrides
// (a value of std::nullopt removes the variable), feeding `input` on standard input.
CmdResult run(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
              const std::map<std::string, std::optional<std::string>>& env = {}, const std::string& input = {});

// run, by a shell that ends right after the command, as an agent's one-off command line would: the
// process that asked (the command's parent) is gone once it returns.
CmdResult run_from_a_passing_shell(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                                   const std::map<std::string, std::optional<std::string>>& env = {},
                                   const std::string& input = {});

// run, within `limits`.
CmdResult run_bounded(const std::vector<std::string>& argv, const RunLimits& limits, const std::filesystem::path& cwd = {},
                      const std::map<std::string, std::optional<std::string>>& env = {}, const std::string& input = {});

// The processor time (user and system) of every child this process has waited for so far: the
// difference around one run bounds that run's work whatever the machine's load.
std::chrono::microseconds children_cpu();

// Runs git with a fixed identity and no user or system configuration; fails the test on a non-zero exit.
std::string git(const std::filesystem::path& repo, const std::vector<std::string>& args);
// A one-line answer without its line end (and any spaces before it).
inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}
CmdResult git_result(const std::filesystem::path& repo, const std::vector<std::string>& args);
// git's one-line answer without its line end; fails the test on a non-zero exit.
inline std::string git_line(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  return trimmed(git(repo, args));
}
// The object a revision names in the repository, or "" when it names none.
std::string rev_of(const std::filesystem::path& repo, const std::string& revision);

void write_file(const std::filesystem::path& file, const std::string& content);
// The path (not what a link leads to) last written at `seconds` since the epoch.
void set_time(const std::filesystem::path& path, std::int64_t seconds);
// Every entry under `root`, and `root` itself, last written at `seconds`.
void age_tree(const std::filesystem::path& root, std::int64_t seconds);
// The session `token` of `home` left unused for `idle`: its record, its event stream, its worktree
// with every entry under it, and the worktree's own HEAD, HEAD's log and index last written that
// long ago. An open session is its agent's until it has gone unused past the age floor, so a
// test that stands in for a crashed agent's session ages it first.
void age_session(const std::filesystem::path& home, const std::string& token, std::chrono::hours idle);
std::string read_file(const std::filesystem::path& file);

// A working repository with one commit on `main`, optionally with a bare origin beside it.
struct RepoFixture {
  explicit RepoFixture(bool with_origin = true);
  TempDir dir;
  std::filesystem::path work;    // dir/work
  std::filesystem::path origin;  // dir/origin.git (empty when none)
  // Writes `file` with `content`, commits all and returns the new commit id.
  std::string commit(const std::string& file, const std::string& content, const std::string& message = "change");
  std::string head() const;
};

// The git this process finds on its PATH, for a stand-in git to hand on to.
std::string real_git();
// Writes `script` as `bin`/git, executable.
void write_git_script(const std::filesystem::path& bin, const std::string& script);
// write_git_script, and `bin` first on the PATH `env` hands a child (its own PATH, else this
// process's).
void git_first_on_path(const std::filesystem::path& bin, const std::string& script,
                       std::map<std::string, std::optional<std::string>>& env);
// Puts a `git` first on PATH in `env`, kept in `bin`, that appends each call's arguments (joined
// by spaces, one line a call) to `log` and then runs the real git.
void log_git_calls(const std::filesystem::path& bin, const std::filesystem::path& log,
                   std::map<std::string, std::optional<std::string>>& env);

// The environment that keeps the user's and system's git configuration out of tests.
const std::map<std::string, std::optional<std::string>>& hermetic_git_env();
// Takes every GIT_ variable out of what `env` hands a child, this process's and the hermetic
// ones, as on a user's machine: any of them turns korvel's in-process answers off.
void without_git_variables(std::map<std::string, std::optional<std::string>>& env);

}  // namespace korvel::test_support
