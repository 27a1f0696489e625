#pragma once
// Hook shims: before a hook verb runs in a directory, each hook git would run gets a small
// script in a scratch directory that clears git's repository-local variables and then runs
// the real hook; core.hooksPath points git at that directory for the one run.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "git/child.hpp"
#include "git/runner.hpp"

namespace korvel::git {

struct RunnableHook {
  std::string name;
  std::filesystem::path path;
};

struct ShimSet {
  EnvPairs config_pairs;  // GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>
  std::filesystem::path dir;
};

// The hooks git runs on the merge path of the repository at `dir` (a registered checkout, or a
// clone or worktree this program works in): the configured core.hooksPath, made absolute against
// `dir`; else the repository's own hooks directory when it holds a hook git would run; else the
// project's tracked ".githooks" in `dir`. Every push, commit and landing runs these, and every
// report of the merge path's gate reads them.
struct MergePathHooks {
  std::filesystem::path dir;  // absolute
  bool tracked = false;       // the project's ".githooks": each worktree runs the ones its branch carries
  // Where the hooks sit among the work tree's own files (relative to its top), when they do: the
  // tracked ".githooks", or a core.hooksPath inside the work tree. The work a branch carries
  // can rewrite those.
  std::optional<std::filesystem::path> in_tree;
};
Result<std::optional<MergePathHooks>> merge_path_hooks(const std::filesystem::path& dir);

// What `<revision>:<path>` names in the repository at `dir`, read in process: nothing there, a
// tree, or a blob with its mode (git's octal, as "100755"). None when only git can tell (no
// native scope, a git variable steering, a revision other than an id or a full ref name, an
// object that cannot be read).
struct CarriedEntry {
  enum class Kind { Missing, Tree, Blob, Other } kind = Kind::Missing;
  std::string mode;
};
std::optional<CarriedEntry> carried_entry(const std::filesystem::path& dir, const std::string& revision,
                                          const std::filesystem::path& path);
// The hook `name` ("pre-push", "commit-msg", ...) git would run on that path, or none. While a
// revision's hooks are in force (below) and the hooks are the work tree's own files, the hook
// counts when that revision carries it.
Result<std::optional<std::filesystem::path>> merge_path_hook(const std::filesystem::path& dir, std::string_view name);

// While one lives, the hooks git runs on this thread from a work tree's own files run as
// `commit` carries them, whatever the work tree holds there: the work a run lands cannot
// rewrite the gate that judges it. A hooks directory outside the work tree is run as it is.
class HooksAsCarriedBy {
 public:
  explicit HooksAsCarriedBy(std::optional<std::string> commit);
  ~HooksAsCarriedBy();
  HooksAsCarriedBy(const HooksAsCarriedBy&) = delete;
  HooksAsCarriedBy& operator=(const HooksAsCarriedBy&) = delete;

 private:
  std::optional<std::string> previous_;
};

// The directory whose hooks run for `dir` now: the merge path's own, or, while a revision's hooks
// are in force and those are the work tree's own files, a copy of them as it carries them,
// written into `scratch` (created; empty when it carries none). None when no hooks run.
Result<std::optional<std::filesystem::path>> hooks_to_run(const std::filesystem::path& dir,
                                                          const std::filesystem::path& scratch);

// Nothing (run without shims), the shims, or an error that fails the run.
Result<std::optional<ShimSet>> prepare_hook_shims(const std::filesystem::path& dir);

Result<std::uint64_t> inherited_config_count();
// Adds one configuration pair to a child's environment pairs: numbered after the GIT_CONFIG_COUNT
// the pairs already set, else after the `inherited` count, with GIT_CONFIG_COUNT raised to match.
void append_config_pair(EnvPairs& set, std::uint64_t inherited, const std::string& key, const std::string& value);
Result<std::vector<std::string>> local_env_vars();
// A regular file that git would run: on this platform that means executable too.
Result<bool> hook_is_runnable(const std::filesystem::path& path);
// The entries of a hooks directory that are runnable hooks, in listing order; never fails.
std::vector<RunnableHook> runnable_hooks(const std::filesystem::path& hooks_dir);
// The shim text for one hook.
std::string shim_text(const std::vector<std::string>& names, const std::filesystem::path& hook);
// Process id, time in nanoseconds and a process-wide counter joined with "-".
std::string unique_suffix();

// What a directly run hook printed, as raw bytes.
struct HookOutput {
  std::string out;
  std::string err;
  std::vector<std::string> read_problems;
  std::int32_t code = 0;
};

struct HookCommand {
  std::string program;
  std::vector<std::string> args;
  EnvPairs set;
  std::vector<std::string> unset;
};

// Runs a prepared commit-msg hook under the hook time limit.
Result<HookOutput> run_commit_msg_hook(HookCommand command, const std::filesystem::path& workdir,
                                       const std::string& label, const std::filesystem::path& hook_path);

}  // namespace korvel::git
