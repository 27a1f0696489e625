#include "git/runner.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "git/bytes.hpp"
#include "git/child.hpp"
#include "git/confine.hpp"
#include "git/hooks.hpp"
#include "git/native.hpp"
#include "git/read_cache.hpp"
#include "git/recognize.hpp"
#include "native_refs/native_refs.hpp"
#include "numtext/seconds.hpp"
#include "platform/process.hpp"
#include "processes/processes.hpp"
#include "platform/terminal.hpp"
#include "recovery_cache/recovery_cache.hpp"
#include "shell_words/shell_words.hpp"
#include "text/quote.hpp"
#include "git/git_text.hpp"
#include "utf8/utf8.hpp"

namespace korvel::git {

namespace fs = std::filesystem;

namespace {

const char* variable_of(TimeoutKind kind) {
  return kind == TimeoutKind::Hook ? "KORVEL_GIT_HOOK_TIMEOUT" : "KORVEL_GIT_TIMEOUT";
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

bool dir_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool changes_the_repository(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  // A push is left as it is: one that outlives its program keeps the repository's turn in the
  // merge queue for as long as it runs, so the next one waits for it.
  static const char* verbs[] = {"fetch",      "pull",   "merge",     "commit", "reset",  "rebase",
                                "checkout",   "switch", "restore",   "cherry-pick", "revert", "am",
                                "worktree",   "clone",  "update-ref", "read-tree", "stash", "gc",
                                "prune",      "repack"};
  for (const char* v : verbs)
    if (args[0] == v) return true;
  return false;
}

// git will not work in a repository another user owns ("dubious ownership"): then no answer of
// its says anything of the repository, so none may read as "not a checkout" or "no such ref".
// The refusal is an error, with git's reason and what makes the repository safe.
std::optional<Error> refused_for_ownership(int code, std::string_view err) {
  constexpr std::string_view kReason = "detected dubious ownership in repository at '";
  const std::size_t at = err.find(kReason);
  if (code == 0 || at == std::string_view::npos) return std::nullopt;
  const std::size_t line_end = std::min(err.find('\n', at), err.size());
  const std::string_view reason = err.substr(at, line_end - at);
  const std::size_t path_start = at + kReason.size();
  const std::size_t path_end = reason.size() > kReason.size() && reason.back() == '\'' ? line_end - 1 : line_end;
  const std::string path(err.substr(path_start, path_end - path_start));
  // git asks the question of a checkout's work tree, and again of its .git folder when that is
  // read directly (a clone from it): both are marked, so that one step lets every command through.
  std::vector<std::string> marked{path};
  std::error_code ec;
  if (fs::path(path).filename() == ".git") marked.insert(marked.begin(), fs::path(path).parent_path().string());
  else if (fs::is_directory(fs::path(path) / ".git", ec)) marked.push_back((fs::path(path) / ".git").string());
  std::string command;
  for (const std::string& p : marked) {
    if (!command.empty()) command += " && ";
    command += shell_words::command_line({"git", "config", "--global", "--add", "safe.directory", p});
  }
  return Error::InvalidInput(fmt::format(
      "git will not work in {}, which another user owns: {}. If that repository is to be trusted, mark it safe with "
      "`{}` and run this again",
      text::escaped_controls(path), text::escaped_controls(reason), command));
}

Result<GitOutput> spawn_git(const std::vector<std::string>& args, const std::optional<fs::path>& dir,
                            const EnvPairs& env, bool keep_bytes = false) {
  const bool hook = is_hook_verb(args);
  std::optional<ShimSet> shims;
  if (hook && dir) {
    KORVEL_TRY_ASSIGN(shims, prepare_hook_shims(*dir));
  }
  // The shim directory goes with the run, on every path.
  struct ShimCleanup {
    const std::optional<ShimSet>& s;
    ~ShimCleanup() {
      if (s) {
        std::error_code ec;
        fs::remove_all(s->dir, ec);
      }
    }
  } cleanup{shims};

  child::Spec spec;
  spec.program = platform::locate_git();
  spec.args = args;
  // git's automatic maintenance after a fetch is left to the user's own git runs: each of ours
  // would start one more process, and in a pool slot's clone it has nothing to gain. The caller's
  // words stay as they were for every message and every cached answer.
  // Nor does a fetch of ours go on into submodules: what we fetch is references, and a gitlink
  // naming a commit its submodule's remote lacks would fail a fetch that got them all.
  static const std::string no_maintenance = "--no-auto-maintenance";
  static const std::string no_submodules = "--no-recurse-submodules";
  if (!args.empty() && args[0] == "fetch") spec.args.insert(spec.args.begin() + 1, {no_maintenance, no_submodules});
  spec.unset = location_variables();
  spec.set = env;
  if (dir) {
    if (auto ceiling = confinement_ceiling(*dir)) spec.set.emplace_back("GIT_CEILING_DIRECTORIES", std::move(*ceiling));
  }
  if (shims) {
    for (const auto& p : shims->config_pairs) spec.set.push_back(p);
  }
  // A push sends the references it names and nothing else: a mirror remote would make git add
  // every reference, and refuse the named ones.
  if (!args.empty() && args[0] == "push") {
    KORVEL_TRY_ASSIGN(std::uint64_t inherited, inherited_config_count());
    append_config_pair(spec.set, inherited, "remote.origin.mirror", "false");
  }
  const std::string label = command_label(args);
  KORVEL_TRY_ASSIGN(spec.limit, timeout_setting(hook ? TimeoutKind::Hook : TimeoutKind::Plain));
  KORVEL_TRY_ASSIGN(spec.keep, processes::output_limit_setting(child::kOutputLimitVariable));
  if (dir) spec.dir = strip_verbatim_prefix(*dir);
  // A git that runs hooks leads a process group of its own, so that its time limit ends the
  // hooks and what they started along with it. Not at a terminal's foreground, where a group of
  // its own would stop at a credential prompt (and an interrupt reaches the hooks anyway).
  const bool contains = changes_the_repository(args);
  // Asked once, and only of a run it decides for: it opens the terminal.
  const bool at_terminal = (hook || contains) && platform::in_terminal_foreground();
  spec.own_process_group = hook && !at_terminal;
  // A git that moves references, the index or a work tree does not outlive this program: an
  // orphaned fetch or merge would move what a retry has taken up since. Not at a terminal's
  // foreground either: the keeper's group would stop at a credential prompt, and there a person
  // sees what runs.
  spec.contain_descendants = contains && !at_terminal;

  ++read_cache_detail::children_started();
  read_cache_detail::forget_before_or_after_write(args);
  child::Outcome outcome = child::run(spec);
  read_cache_detail::forget_before_or_after_write(args);
  if (!outcome.done) {
    switch (outcome.fail) {
      case child::Fail::Start:
        if (outcome.err_no == ENOENT && dir && !dir_exists(*spec.dir)) {
          return Error::InvalidInput(fmt::format(
              "cannot run git {} in {}: that directory does not exist, so nothing ran there — the checkout or "
              "worktree it names has been removed",
              join(args, " "), path_text(*dir)));
        }
        return Error::InvalidInput(
            fmt::format("cannot run git: {} (is git installed and on PATH?)", os_error(outcome.err_no)));
      case child::Fail::TimedOut:
        return Error::InvalidInput(fmt::format("{} timed out after {:.3f}s (bound {}s; raise it with {})", label,
                                               outcome.elapsed, child::seconds_text(spec.limit),
                                               variable_of(hook ? TimeoutKind::Hook : TimeoutKind::Plain)));
      case child::Fail::Collect:
        return Error::InvalidInput(fmt::format("cannot collect {}: {}", label, os_error(outcome.err_no)));
      case child::Fail::Overflow:
        return Error::InvalidInput(
            processes::overflow_text(label, "git", outcome.on_stdout, spec.keep, child::kOutputLimitVariable));
    }
  }
  child::Finished& f = *outcome.done;
  if (auto refusal = refused_for_ownership(f.code, f.err)) return std::move(*refusal);
  GitOutput out;
  for (const auto& p : f.out_problem) out.read_problems.push_back(fmt::format("{}: reading its standard output failed: {}", label, p));
  for (const auto& p : f.err_problem) out.read_problems.push_back(fmt::format("{}: reading its standard error failed: {}", label, p));
  out.out_valid = is_valid_utf8(f.out);
  out.err_valid = is_valid_utf8(f.err);
  if (out.out_valid || keep_bytes) out.out = std::move(f.out);
  if (out.err_valid) out.err = std::move(f.err);
  out.code = f.code;
  return out;
}

// The commits one native answer may read that no earlier answer of the scope read. A walk over a
// long history (a branch measured against a base tens of thousands of commits long) reads each
// commit once a scope, far faster than a git process reads it; past this, git answers.
constexpr std::uint64_t kFreshCommitReads = std::uint64_t{1} << 18;

// The questions whose in-process answer walks history or compares trees: reading a kept answer
// back costs less. An exclusion list of many tips is left out, as checking each of its objects
// on lookup would cost more than the walk.
bool worth_keeping(const native_objects::NativeQuestion& q) {
  using native_objects::QuestionKind;
  switch (q.kind) {
    case QuestionKind::MergeBase:
    case QuestionKind::FirstParentTrees:
    case QuestionKind::RangeIds:
    case QuestionKind::RangeMessages:
    case QuestionKind::ChangedPaths:
    case QuestionKind::TreesDiffer:
      return true;
    case QuestionKind::CountExcluding:
      return q.hidden.size() <= 16;
    default:
      return false;
  }
}

// The alternates value a native answer may use: none, or one absolute directory.
bool native_env_ok(const EnvPairs& env, std::optional<std::string>& alternates) {
  if (env.empty()) return true;
  if (env.size() != 1 || env[0].first != "GIT_ALTERNATE_OBJECT_DIRECTORIES") return false;
  const std::string& v = env[0].second;
  if (v.empty() || v[0] != '/' || v.find_first_of(":\"\n") != std::string::npos) return false;
  alternates = v;
  return true;
}

GitOutput from_answer(const native_objects::GitAnswer& a) {
  GitOutput out;
  out.out = a.out;
  out.err = a.err;
  out.code = a.code;
  return out;
}

}  // namespace

Result<std::chrono::nanoseconds> parse_timeout_value(std::string_view variable, std::string_view raw) {
  std::string shown = debug_quoted(raw);
  const std::optional<double> number = numtext::seconds_number(raw);
  if (!number) return Error::InvalidInput(fmt::format("{} must be a number of seconds, not {}", variable, shown));
  const double v = *number;
  const bool negative = std::signbit(v);
  auto range_error = [&] {
    return Error::InvalidInput(fmt::format(
        "{} must be a finite number of seconds above zero, and short enough to be waited out from now, not {}",
        variable, shown));
  };
  if (negative || !std::isfinite(v) || v >= 18446744073709551616.0) return range_error();
  long double ns = std::roundl(static_cast<long double>(v) * 1e9L);
  if (ns < 1) return range_error();
  const long double now =
      static_cast<long double>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (ns + now >= 9.2e18L) return range_error();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

Result<std::chrono::nanoseconds> timeout_setting(TimeoutKind kind) {
  const char* variable = variable_of(kind);
  auto raw = env_value(variable);
  if (!raw) return kind == TimeoutKind::Hook ? std::chrono::nanoseconds(std::chrono::seconds(5400))
                                             : std::chrono::nanoseconds(std::chrono::seconds(600));
  return parse_timeout_value(variable, *raw);
}

bool is_hook_verb(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  static const char* verbs[] = {"push", "clone", "merge", "commit", "rebase", "checkout"};
  for (const char* v : verbs) {
    if (args[0] == v) return true;
  }
  return args.size() >= 2 && args[0] == "worktree" && args[1] == "add";
}

Result<GitOutput> run_git(const std::vector<std::string>& args, const std::optional<fs::path>& dir,
                          const EnvPairs& env) {
  if (auto cached = read_cache_detail::consult(args, dir, env)) return *cached;
  std::optional<std::string> alternates;
  if (dir && answer_natively(args) && native_scope_open() && native_env_ok(env, alternates) &&
      !native_refs::git_environment_steers()) {
    auto memo = recovery_cache::memo_lookup(*dir, 0, alternates ? std::optional<fs::path>(*alternates) : std::nullopt);
    auto question = answer_natively(args);
    if (memo && memo->records.empty() && question) {
      using native_objects::ReadCacheScope;
      // A walk's answer about commits named by id never changes: kept for later runs, it is read
      // back instead of walking the history again.
      std::optional<recovery_cache::GitAnswerPlan> kept;
      if (worth_keeping(*question)) kept = recovery_cache::plan_git_answer(args, dir, env);
      if (kept) {
        if (auto cached = recovery_cache::lookup(*kept)) {
          GitOutput out = from_answer(*cached);
          remember_answer(args, dir, env, out);
          return out;
        }
      }
      ReadCacheScope::set_fresh_read_budget(kFreshCommitReads);
      auto answer = native_refs::answer_git(*question, *dir, alternates);
      std::uint64_t budget = ReadCacheScope::fresh_read_budget();
      ReadCacheScope::set_fresh_read_budget(ReadCacheScope::kUnlimited);
      if (answer && budget != 0) {
        if (kept) recovery_cache::store(*kept, *answer);
        GitOutput out = from_answer(*answer);
        remember_answer(args, dir, env, out);
        return out;
      }
    }
  }
  auto plan = recovery_cache::plan_git_answer(args, dir, env);
  if (plan) {
    if (auto cached = recovery_cache::lookup(*plan)) {
      GitOutput out = from_answer(*cached);
      remember_answer(args, dir, env, out);
      return out;
    }
  }
  KORVEL_TRY_ASSIGN(GitOutput out, spawn_git(args, dir, env));
  // An answer whose bytes were dropped is no answer to keep: read back it would look whole.
  if (plan && out.out_valid && out.err_valid)
    recovery_cache::store(*plan, native_objects::GitAnswer{out.out, out.err, out.read_problems, out.code});
  remember_answer(args, dir, env, out);
  return out;
}

Result<GitOutput> run_git_bytes(const std::vector<std::string>& args, const std::optional<fs::path>& dir,
                                const EnvPairs& env) {
  KORVEL_TRY_ASSIGN(GitOutput out, run_git(args, dir, env));
  if (out.out_valid) return out;
  // Rare: run again and keep the bytes; such an answer is not memoized.
  return spawn_git(args, dir, env, true);
}

Result<GitOutput> run_git_bytes_checked(const std::vector<std::string>& args, const std::optional<fs::path>& dir,
                                        const EnvPairs& env) {
  KORVEL_TRY_ASSIGN(GitOutput out, run_git_bytes(args, dir, env));
  if (out.code != 0) {
    return Error::InvalidInput(
        fmt::format("git {} failed (exit {}): {}", join(args, " "), out.code, failure_detail(out)));
  }
  return out;
}

std::string escaped_bytes(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // The longest valid sequence starting here, else one escaped byte.
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 4 && i + len <= bytes.size(); ++len)
      if (is_valid_utf8(bytes.substr(i, len))) n = len;
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[i]));
      ++i;
    }
  }
  return out;
}

Result<GitOutput> run_git_checked(const std::vector<std::string>& args, const std::optional<fs::path>& dir,
                                  const EnvPairs& env) {
  KORVEL_TRY_ASSIGN(GitOutput out, run_git(args, dir, env));
  if (out.code != 0) {
    return Error::InvalidInput(
        fmt::format("git {} failed (exit {}): {}", join(args, " "), out.code, failure_detail(out)));
  }
  return out;
}

std::string failure_detail(const GitOutput& output) {
  auto e = trim_view(output.err);
  if (!e.empty()) return std::string(e);
  auto o = trim_view(output.out);
  if (!o.empty()) return std::string(o);
  return "<no output>";
}

EnvPairs alternates_env(const std::optional<fs::path>& primary, const std::optional<fs::path>& extra) {
  std::vector<std::string> stores;
  // A store whose path holds the list separator would split into two: it is left out.
  if (extra) {
    std::string t = path_text(*extra);
    if (t.find(kAlternatesSeparator) == std::string::npos) stores.push_back(t);
  }
  if (primary) {
    std::string t = path_text(*primary);
    if (t.find(kAlternatesSeparator) == std::string::npos) stores.push_back(t);
  }
  if (stores.empty()) return {};
  return {{"GIT_ALTERNATE_OBJECT_DIRECTORIES", join(stores, std::string(1, kAlternatesSeparator))}};
}

Result<GitOutput> run_git_with_alternates(const std::vector<std::string>& args, const RepoPair& pair) {
  return run_git(args, pair.dir, alternates_env(pair.store, std::nullopt));
}

Result<GitOutput> run_git_checked_with_alternates(const std::vector<std::string>& args, const RepoPair& pair) {
  return run_git_checked(args, pair.dir, alternates_env(pair.store, std::nullopt));
}

namespace {

// Where `git rev-parse --git-path <name>` leads, read from the repository's files: the hooks (when
// no hooks path is configured), the objects, the recorded merge resolutions, and this program's own scratch names and the index,
// which belong to the working tree's git directory. Any other name is left to git.
std::optional<fs::path> native_git_path(const fs::path& dir, const std::string& name) {
  if (!native_scope_open()) return std::nullopt;
  if (name == "hooks") return native_refs::hooks_dir(dir);
  if (name == "objects") return native_refs::objects_dir(dir);
  // The merge resolutions git records are shared by every worktree of the repository.
  if (name == "rr-cache") {
    if (auto common = native_refs::common_dir(dir)) return *common / name;
  }
  if (name == "index" || name.rfind("korvel-", 0) == 0) {
    if (name.find('/') != std::string::npos) return std::nullopt;
    if (auto git_dir = native_refs::git_dir(dir)) return *git_dir / name;
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path> git_path(const fs::path& dir, const std::string& name) {
  if (auto native = native_git_path(dir, name)) return *native;
  KORVEL_TRY_ASSIGN(GitOutput out, run_git_checked({"rev-parse", "--git-path", name}, dir));
  fs::path p(trimmed_text(out.out));
  if (p.is_relative()) p = dir / p;
  return p;
}

namespace {

constexpr std::string_view kVerbatimPrefix = "\\\\?\\";

// A stem the Windows device namespace claims ("con", "COM1", "nul.txt" and the like).
bool reserved_device_name(std::string_view name) {
  std::size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "AUX" || upper == "NUL" || upper == "PRN" || upper == "CON") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

// A name that means the same with and without the verbatim prefix.
bool plain_windows_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || !utf8::valid(name)) return false;
  static constexpr std::u32string_view kForbidden = U"<>:\"/\\|?*";
  std::size_t units = 0;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = utf8::next(name, i);
    if (c < 0x20 || kForbidden.find(c) != std::u32string_view::npos) return false;
    units += c >= 0x10000 ? 2 : 1;
  }
  if (units > 255 || name.back() == ' ' || name.back() == '.') return false;
  return !reserved_device_name(name);
}

}  // namespace

std::string strip_verbatim_prefix_text(std::string_view path) {
  const std::string unchanged(path);
  if (path.size() > 260 || !path.starts_with(kVerbatimPrefix)) return unchanged;
  const std::string_view ordinary = path.substr(kVerbatimPrefix.size());
  // Only a drive path: verbatim UNC and device paths have no ordinary form that means the same.
  if (ordinary.size() < 2 || ((ordinary[0] | 0x20) < 'a' || (ordinary[0] | 0x20) > 'z') || ordinary[1] != ':')
    return unchanged;
  std::string_view names = ordinary.substr(2);
  if (names.starts_with('\\')) names.remove_prefix(1);  // the root separator
  if (!names.empty()) {
    if (names.ends_with('\\')) names.remove_suffix(1);
    for (std::string_view name : split_all(names, '\\'))
      if (!plain_windows_name(name)) return unchanged;
  }
  return std::string(ordinary);
}

fs::path strip_verbatim_prefix(const fs::path& p) {
  if (!p.native().starts_with(kVerbatimPrefix)) return p;
  return fs::path(strip_verbatim_prefix_text(p.native()));
}

std::string path_text(const fs::path& p) { return lossy_text(p.string()); }

const std::vector<std::string>& location_variables() {
  static const std::vector<std::string> names = {
      "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE",
      "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE", "GIT_INDEX_FILE", "GIT_NO_REPLACE_OBJECTS",
      "GIT_REPLACE_REF_BASE", "GIT_PREFIX", "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE",
      "GIT_COMMON_DIR",
      // A namespace would move every reference git reads, fetches and pushes under
      // refs/namespaces/, where neither the in-process readers nor the boundary look.
      "GIT_NAMESPACE"};
  return names;
}

}  // namespace korvel::git
