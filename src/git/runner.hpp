#pragma once
// The one road to `git`: run_git starts git as a supervised child (hook shims, time limits,
// captured output) after trying the per-thread read cache and the native answers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace korvel::git {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// What one git run gives back. A stream that is not valid UTF-8 arrives as the empty text;
// `stdout_valid`/`stderr_valid` say whether that happened, for readers where empty means "nothing".
struct GitOutput {
  std::string out;
  std::string err;
  std::vector<std::string> read_problems;
  std::int32_t code = 0;
  bool out_valid = true;
  bool err_valid = true;
  friend bool operator==(const GitOutput&, const GitOutput&) = default;
};

enum class TimeoutKind { Plain, Hook };

// KORVEL_GIT_TIMEOUT (default 600 s) or KORVEL_GIT_HOOK_TIMEOUT (default 5400 s), read from the
// environment on every call.
Result<std::chrono::nanoseconds> timeout_setting(TimeoutKind kind);
// Parses one setting's raw value (exposed for the dispatcher's messages and for tests).
Result<std::chrono::nanoseconds> parse_timeout_value(std::string_view variable, std::string_view raw);

// True for the verbs that run the repository's hooks (push, clone, merge, commit, rebase,
// checkout, worktree add).
bool is_hook_verb(const std::vector<std::string>& args);

Result<GitOutput> run_git(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& dir = {},
                          const EnvPairs& env = {});
// A non-zero exit becomes "git {args} failed (exit {code}): {detail}".
Result<GitOutput> run_git_checked(const std::vector<std::string>& args,
                                  const std::optional<std::filesystem::path>& dir = {}, const EnvPairs& env = {});

// Trimmed stderr, else trimmed stdout, else "<no output>".
std::string failure_detail(const GitOutput& output);

// A working directory and an optional extra object store.
struct RepoPair {
  std::filesystem::path dir;
  std::optional<std::filesystem::path> store;
  RepoPair() = default;
  RepoPair(std::filesystem::path d, std::optional<std::filesystem::path> s = {}) : dir(std::move(d)), store(std::move(s)) {}
  RepoPair(const char* d) : dir(d) {}
  RepoPair(const std::string& d) : dir(d) {}
};

// The store list separator of GIT_ALTERNATE_OBJECT_DIRECTORIES on this platform.
inline constexpr char kAlternatesSeparator = ':';
EnvPairs alternates_env(const std::optional<std::filesystem::path>& primary,
                        const std::optional<std::filesystem::path>& extra);
Result<GitOutput> run_git_with_alternates(const std::vector<std::string>& args, const RepoPair& pair);
Result<GitOutput> run_git_checked_with_alternates(const std::vector<std::string>& args, const RepoPair& pair);

// `git rev-parse --git-path <name>` in `dir`, joined to `dir` when relative.
Result<std::filesystem::path> git_path(const std::filesystem::path& dir, const std::string& name);

// A Windows verbatim drive path (\\?\C:\work\repo) in its ordinary form (C:\work\repo) when
// that means the same: every name plain (no "." or "..", no reserved device name, nothing
// Windows would read otherwise) and the whole at most 260 bytes. Anything else, verbatim UNC and
// device paths among it, is given unchanged; so is every POSIX path.
std::string strip_verbatim_prefix_text(std::string_view path);
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& p);
// The path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& p);

// The repository-selecting variables a child never inherits (git would otherwise work on the
// parent's repository instead of the directory it is given, or on a namespace of its references).
const std::vector<std::string>& location_variables();

}  // namespace korvel::git
