/*
 * Decides which git hooks apply to a directory and gets them ready to run. merge_path_hooks finds
 * the hooks directory, falling back to the work tree's .githooks. While a HooksAsCarriedBy lives,
 * a thread-local commit makes the lookups read tracked hooks from that revision instead of from
 * disk. prepare_hook_shims builds on both: it writes one small shell script per hook into a fresh
 * directory and returns the configuration pairs that point core.hooksPath there.
 * run_commit_msg_hook runs a given hook command under a time and output limit, then drops the
 * thread's cached answers.
 */
#include "git/hooks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "git/bytes.hpp"
#include "git/git_text.hpp"
#include "git/read_cache.hpp"
#include "git/worktrees.hpp"
#include "native_objects/handles.hpp"
#include "native_refs/native_refs.hpp"
#include "processes/processes.hpp"

namespace korvel::git {

namespace fs = std::filesystem;

namespace {

// Makes one shell word of any text. Nothing can be escaped inside single quotes, so a quote in the
// text closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Takes the error number as an argument, so that a caller can save errno before later calls such
// as close overwrite it.
std::string io_message(const std::string& operation, const fs::path& path, int err) {
  return fmt::format("cannot {} {}: {} (os error {})", operation, path_text(path), std::strerror(err), err);
}

}  // namespace

// The process id keeps processes apart, and the counter keeps apart two calls in one process that
// read the same clock value, on whichever threads: 812-5000-0, then 812-5000-1.
std::string unique_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("{}-{}-{}", ::getpid(), ns, counter.fetch_add(1));
}

// The count is also the index of the next free pair: with 2 inherited, pairs 0 and 1 are taken and
// a new one goes to 2. Unset and empty both mean 0; text that is not a number is an error, since
// guessing an index could overwrite an inherited pair.
Result<std::uint64_t> inherited_config_count() {
  const char* v = std::getenv("GIT_CONFIG_COUNT");
  if (!v) return std::uint64_t{0};
  std::string text = lossy_text(v);
  if (text.empty()) return std::uint64_t{0};
  unsigned long long n = 0;
  if (!parse_u64(text, n)) {
    return Error::InvalidInput(fmt::format(
        "GIT_CONFIG_COUNT is {}, which is not a count of configuration pairs and which git refuses too; unset it or "
        "set it to a whole number",
        debug_quoted(text)));
  }
  return static_cast<std::uint64_t>(n);
}

// Asks git once per process and keeps the list for every thread. A failure is not kept, so the
// next call asks again.
Result<std::vector<std::string>> local_env_vars() {
  static std::mutex mu;
  static std::optional<std::vector<std::string>> kept;
  {
    // Held only for the look at the kept list, not while git runs. Two threads may therefore both
    // ask git; the first to finish stores its list and the other returns that one.
    std::lock_guard<std::mutex> lock(mu);
    if (kept) return *kept;
  }
  KORVEL_TRY_ASSIGN(GitOutput out, run_git_checked({"rev-parse", "--local-env-vars"}));
  std::vector<std::string> names;
  std::string_view rest = out.out;
  while (true) {
    rest = trim_view(rest);
    if (rest.empty()) break;
    std::size_t end = 0;
    while (end < rest.size() && !(rest[end] == ' ' || (rest[end] >= '\t' && rest[end] <= '\r'))) ++end;
    std::string piece(rest.substr(0, end));
    rest.remove_prefix(end);
    // The names go unquoted into the `unset` line of shim_text, so anything but a plain identifier
    // is refused here: a stray character would become shell syntax in every shim.
    bool ok = !piece.empty() && (std::isalpha(static_cast<unsigned char>(piece[0])) || piece[0] == '_');
    for (char c : piece) {
      // isalnum follows the locale and may accept bytes above ASCII, so those are refused
      // explicitly.
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_') || static_cast<unsigned char>(c) >= 0x80) ok = false;
    }
    if (!ok) {
      return Error::InvalidInput(fmt::format(
          "`git rev-parse --local-env-vars` listed {}, which is not an environment variable name; check which git is "
          "first on PATH",
          debug_quoted(piece)));
    }
    names.push_back(std::move(piece));
  }
  std::lock_guard<std::mutex> lock(mu);
  if (!kept) kept = names;
  return *kept;
}

// stat follows links, so a link to an executable file is runnable, while a directory is not,
// whatever its mode bits.
Result<bool> hook_is_runnable(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    // A missing file, a path through something that is no directory and a loop of links all mean
    // that there is no hook. Other failures, such as a denied search permission, leave the
    // question open and are reported instead of read as "no".
    if (e == ENOENT || e == ENOTDIR || e == ELOOP) return false;
    return Error::InvalidInput(fmt::format("cannot tell whether the commit-msg hook at {} is one git would run: {} (os error {})",
                                           path_text(path), std::strerror(e), e));
  }
  // git on this platform skips hook files without the execute bit.
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Lists runnable files under whatever name they have; holds_a_hook is what compares names. Entries
// that cannot be judged are left out, a directory that cannot be opened gives an empty list, and
// the order is whatever the file system returns.
std::vector<RunnableHook> runnable_hooks(const fs::path& hooks_dir) {
  std::vector<RunnableHook> hooks;
  std::error_code ec;
  fs::directory_iterator it(hooks_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto runnable = hook_is_runnable(it->path());
    if (runnable.ok() && *runnable) hooks.push_back({it->path().filename().string(), it->path()});
  }
  return hooks;
}

namespace {

// The names git runs as hooks; anything else in a hooks directory (the ".sample" files a new
// repository gets, editor leftovers) is never run, so it does not make the directory the gate.
constexpr std::string_view kHookNames[] = {
    "applypatch-msg", "pre-applypatch", "post-applypatch", "pre-commit", "pre-merge-commit",
    "prepare-commit-msg", "commit-msg", "post-commit", "pre-rebase", "post-checkout", "post-merge",
    "pre-push", "pre-receive", "update", "proc-receive", "post-receive", "post-update",
    "reference-transaction", "push-to-checkout", "pre-auto-gc", "post-rewrite", "sendemail-validate",
    "fsmonitor-watchman", "p4-changelist", "p4-prepare-changelist", "p4-post-changelist", "p4-pre-submit",
    "post-index-change"};

// Needs both an executable file and a name git knows: a directory holding only an executable
// pre-commit.sample does not count.
bool holds_a_hook(const fs::path& hooks_dir) {
  for (const RunnableHook& hook : runnable_hooks(hooks_dir))
    if (std::find(std::begin(kHookNames), std::end(kHookNames), hook.name) != std::end(kHookNames)) return true;
  return false;
}

}  // namespace

// `unset` clears the variables that would tie the hook's own git commands to the calling
// repository. `exec` replaces the shell, so the hook's exit status reaches git directly, and "$@"
// hands on the arguments with their spaces intact.
std::string shim_text(const std::vector<std::string>& names, const fs::path& hook) {
  return "#!/bin/sh\nunset " + join(names, " ") + "\nexec " + shell_quote(path_text(strip_verbatim_prefix(hook))) +
         " \"$@\"\n";
}

namespace {

// The revision whose hooks are in force on this thread, while a HooksAsCarriedBy lives.
thread_local std::optional<std::string> carried_commit;

// An empty path counts as outside, because lexically_relative returns one when two paths cannot be
// related. Any ".." part is refused, even one that would lead back inside, as in a/../b.
bool leaves_the_tree(const fs::path& place) {
  if (place.empty() || place.is_absolute()) return true;
  for (const auto& part : place)
    if (part == "..") return true;
  return false;
}

// A configured hooks path as a place among the work tree's own files, when it is one. git runs
// hooks at the top of the work tree, so a relative path names a place in it.
Result<std::optional<fs::path>> place_in_tree(const fs::path& dir, const fs::path& configured) {
  if (configured.is_relative()) {
    // Normalised first so that only a real way out keeps its "..": tools/../.githooks becomes
    // .githooks and is accepted, while ../shared stays as it is and is refused.
    fs::path place = configured.lexically_normal();
    if (leaves_the_tree(place)) return std::optional<fs::path>{};
    return std::optional<fs::path>(std::move(place));
  }
  KORVEL_TRY_ASSIGN(GitOutput top, run_git({"rev-parse", "--show-toplevel"}, dir));
  // Without a work tree, as in a bare repository, there is no place to name, so this is "none" and
  // not an error.
  if (top.code != 0) return std::optional<fs::path>{};
  const fs::path root = fs::path(trimmed_text(top.out)).lexically_normal();
  // With the top at /w/repo, /w/repo/tools/hooks gives tools/hooks, while /etc/hooks gives
  // ../../etc/hooks and is refused. The top itself gives ".", which the users of the place handle
  // separately.
  fs::path place = configured.lexically_normal().lexically_relative(root);
  if (leaves_the_tree(place)) return std::optional<fs::path>{};
  return std::optional<fs::path>(std::move(place));
}

// Where, in the revision in force, the hooks of `hooks` are read: none when no revision is in
// force or the hooks lie outside the work tree. With no hooks at all, the project's tracked ones
// as the revision carries them (the work may have removed them).
std::optional<fs::path> carried_place(const std::optional<MergePathHooks>& hooks) {
  if (!carried_commit) return std::nullopt;
  if (!hooks) return fs::path(".githooks");
  // Empty when the hooks were found without a known place in the tree; callers then use the files
  // on disk even though a revision is in force.
  return hooks->in_tree;
}

std::string tree_spec(const std::string& commit, const fs::path& place) {
  return commit + ":" + (place == "." ? std::string() : place.generic_string());
}

// Writes the files of `<commit>:<place>` into `into`, each with its mode; links and submodules
// are left out. Nothing when the commit carries no directory there.
Result<void> write_carried_hooks(const fs::path& dir, const std::string& commit, const fs::path& place,
                                 const fs::path& into) {
  const std::string spec = tree_spec(commit, place);
  // Most bases carry no hooks at all: that is read in process.
  if (const auto entry = carried_entry(dir, commit, place); entry && entry->kind != CarriedEntry::Kind::Tree)
    return ok();
  // Reached when the in-process look found a tree or had no answer. A missing path or a plain file
  // ends here as success with nothing written.
  KORVEL_TRY_ASSIGN(GitOutput kind, run_git({"cat-file", "-t", spec}, dir));
  if (kind.code != 0 || trimmed_text(kind.out) != "tree") return ok();
  KORVEL_TRY_ASSIGN(GitOutput listing, run_git_bytes_checked({"ls-tree", "-r", "-z", spec}, dir));
  std::string_view rest = listing.out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    // A record reads "<mode> <type> <id>", a tab, then the path. The mode ends at the first space
    // and the id starts after the last one. Splitting at NUL and at the first tab keeps paths with
    // spaces or line breaks whole.
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view head = entry.substr(0, tab);
    const fs::path name(std::string(entry.substr(tab + 1)));
    const std::size_t space = head.find(' ');
    const std::size_t last = head.rfind(' ');
    if (space == std::string_view::npos || last == space) continue;
    const std::string_view mode = head.substr(0, space);
    const std::string id(head.substr(last + 1));
    // Besides picking regular files by mode, this keeps a listed name from being written outside
    // `into`.
    if ((mode != "100755" && mode != "100644") || leaves_the_tree(name)) continue;
    KORVEL_TRY_ASSIGN(GitOutput blob, run_git_bytes_checked({"cat-file", "blob", id}, dir));
    const fs::path file = into / name;
    std::error_code ec;
    // The error is not looked at here: if the directory could not be made, the open below fails
    // and reports the path.
    fs::create_directories(file.parent_path(), ec);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode == "100755" ? 0755 : 0644);
    if (fd < 0) return Error::InvalidInput(io_message("write the hook as the base carries it to", file, errno));
    const char* p = blob.out.data();
    std::size_t left = blob.out.size();
    int err = 0;
    while (left > 0) {
      // write may take only part of the data, so the pointer and the remainder move by what was
      // taken, and a call interrupted by a signal is repeated.
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    // The umask can strip bits from the mode given to open: under 077, 0755 becomes 0700. Setting
    // it again gives the file exactly the mode the commit records.
    if (err == 0 && ::fchmod(fd, mode == "100755" ? 0755 : 0644) != 0) err = errno;
    ::close(fd);
    if (err != 0) return Error::InvalidInput(io_message("write the hook as the base carries it to", file, err));
  }
  return ok();
}

// mkdir fails on a path that already exists, so success means the directory is new and holds no
// leftover hooks. The parent must exist.
Result<void> make_dir(const fs::path& path, const char* what) {
  if (::mkdir(path.c_str(), 0755) != 0) return Error::InvalidInput(io_message(what, path, errno));
  return ok();
}

}  // namespace

// Keeps two answers apart: nullopt means the question could not be settled in process and the
// caller should ask git, while Kind::Missing is a definite "the revision has nothing there".
std::optional<CarriedEntry> carried_entry(const fs::path& dir, const std::string& revision, const fs::path& path) {
  if (!native_scope_open() || native_refs::git_environment_steers()) return std::nullopt;
  // Only full ids and full reference names are taken; short ids, branch names and expressions such
  // as HEAD~1 are left to git.
  if (!is_object_id(revision) && !revision.starts_with("refs/")) return std::nullopt;
  native_objects::ensure_libgit2();
  git_repository* raw = nullptr;
  // NO_SEARCH makes `dir` itself have to be the repository or its work tree; parent directories
  // are not tried.
  if (git_repository_open_ext(&raw, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return std::nullopt;
  // Declared before the handles read from it, so it is released after them.
  native_objects::RepoPtr repo(raw);
  git_object* object = nullptr;
  if (git_revparse_single(&object, repo.get(), revision.c_str()) != 0) return std::nullopt;
  native_objects::ObjectPtr named(object);
  git_object* peeled = nullptr;
  // Peeling goes through tags and commits to the tree, so a reference to an annotated tag works as
  // well as a commit id.
  if (git_object_peel(&peeled, named.get(), GIT_OBJECT_TREE) != 0) return std::nullopt;
  native_objects::TreePtr tree(reinterpret_cast<git_tree*>(peeled));
  const std::string where = path.generic_string();
  // The root tree is not an entry of any tree and cannot be looked up by path, so its answer is
  // built by hand.
  if (where.empty() || where == ".") return CarriedEntry{CarriedEntry::Kind::Tree, "040000"};
  git_tree_entry* found = nullptr;
  const int rc = git_tree_entry_bypath(&found, tree.get(), where.c_str());
  // Only "not found" is an answer about the revision; any other failure, such as an unreadable
  // object, goes back to git.
  if (rc == GIT_ENOTFOUND) return CarriedEntry{CarriedEntry::Kind::Missing, {}};
  if (rc != 0) return std::nullopt;
  std::unique_ptr<git_tree_entry, native_objects::Freer<git_tree_entry, git_tree_entry_free>> entry(found);
  const auto mode = static_cast<unsigned>(git_tree_entry_filemode(entry.get()));
  // Six octal digits match the way git prints modes, so callers can compare with "100755"; a
  // directory gives 040000 with its leading zero.
  const std::string octal = fmt::format("{:06o}", mode);
  switch (git_tree_entry_type(entry.get())) {
    case GIT_OBJECT_TREE: return CarriedEntry{CarriedEntry::Kind::Tree, octal};
    case GIT_OBJECT_BLOB: return CarriedEntry{CarriedEntry::Kind::Blob, octal};
    default: return CarriedEntry{CarriedEntry::Kind::Other, octal};
  }
}

// Without a commit the revision already in force stays so. Scopes nest by saving the previous
// value, so they must end in reverse order and on the thread that opened them.
HooksAsCarriedBy::HooksAsCarriedBy(std::optional<std::string> commit) : previous_(carried_commit) {
  if (commit) carried_commit = std::move(commit);
}

HooksAsCarriedBy::~HooksAsCarriedBy() { carried_commit = std::move(previous_); }

// Returns the directory in force, whether it is the .githooks fallback (the second field) and its
// place in the work tree if known. None means there are no hooks to speak of.
Result<std::optional<MergePathHooks>> merge_path_hooks(const fs::path& dir) {
  // git's own answer honours core.hooksPath; whether one is configured matters only when what
  // it names holds no hook, and the repository's files tell that without git where they can.
  const std::optional<fs::path> native = native_refs::hooks_dir(dir);
  fs::path effective;
  std::optional<fs::path> configured;
  std::optional<fs::path> in_tree;
  if (native) {
    effective = *native;
  } else {
    // Only this branch fills `configured` and `in_tree`; an answer read in process leaves both
    // empty.
    KORVEL_TRY_ASSIGN(effective, git_path(dir, "hooks"));
    KORVEL_TRY_ASSIGN(configured, configured_hooks_path(dir));
    if (configured) {
      KORVEL_TRY_ASSIGN(in_tree, place_in_tree(dir, *configured));
    }
  }
  std::error_code ec;
  if (effective.is_relative()) effective = fs::absolute(effective, ec);
  effective = effective.lexically_normal();
  // A configured path wins even when it holds no hook, since the setting is a choice in itself. An
  // unconfigured directory without hooks, such as one with only samples, gives way to .githooks.
  if (holds_a_hook(effective) || configured) return std::optional<MergePathHooks>(MergePathHooks{effective, false, in_tree});
  fs::path tracked = (dir.is_absolute() ? dir : fs::absolute(dir, ec)).lexically_normal() / ".githooks";
  if (!fs::is_directory(tracked, ec)) return std::optional<MergePathHooks>{};
  return std::optional<MergePathHooks>(MergePathHooks{std::move(tracked), true, fs::path(".githooks")});
}

// Finds one hook by name. With a revision in force, that revision decides whether the hook exists,
// and the returned path is where the work tree would hold it; the file there is not checked.
Result<std::optional<fs::path>> merge_path_hook(const fs::path& dir, std::string_view name) {
  KORVEL_TRY_ASSIGN(std::optional<MergePathHooks> hooks, merge_path_hooks(dir));
  if (const std::optional<fs::path> place = carried_place(hooks)) {
    // The revision in force says, not the work tree's files: only an executable file it carries runs.
    const fs::path entry = *place == "." ? fs::path(std::string(name)) : *place / std::string(name);
    // An answer from the revision is final, even "missing"; git is asked only when there was none.
    // Both ways demand an executable regular file, so links (120000) and plain files (100644) do
    // not count.
    if (const auto carried = carried_entry(dir, *carried_commit, entry)) {
      if (carried->kind != CarriedEntry::Kind::Blob || carried->mode != "100755") return std::optional<fs::path>{};
    } else {
      KORVEL_TRY_ASSIGN(GitOutput listed, run_git({"ls-tree", *carried_commit, "--", entry.generic_string()}, dir));
      if (listed.code != 0 || !listed.out.starts_with("100755 blob ")) return std::optional<fs::path>{};
    }
    std::error_code ec;
    const fs::path top = hooks ? hooks->dir : (dir.is_absolute() ? dir : fs::absolute(dir, ec)) / ".githooks";
    return std::optional<fs::path>(top.lexically_normal() / std::string(name));
  }
  if (!hooks) return std::optional<fs::path>{};
  fs::path hook = hooks->dir / std::string(name);
  KORVEL_TRY_ASSIGN(bool runnable, hook_is_runnable(hook));
  if (!runnable) return std::optional<fs::path>{};
  return std::optional<fs::path>(std::move(hook));
}

// Gives a directory to run hooks from. `scratch` must not exist yet: it is created only when hooks
// are read from a revision, and then returned even if the revision carried none. After a failed
// write it stays behind for the caller to remove.
Result<std::optional<fs::path>> hooks_to_run(const fs::path& dir, const fs::path& scratch) {
  KORVEL_TRY_ASSIGN(std::optional<MergePathHooks> hooks, merge_path_hooks(dir));
  const std::optional<fs::path> place = carried_place(hooks);
  if (!place) return hooks ? std::optional<fs::path>(hooks->dir) : std::optional<fs::path>{};
  KORVEL_TRY(make_dir(scratch, "create the hooks as the base carries them in"));
  KORVEL_TRY(write_carried_hooks(dir, *carried_commit, *place, scratch));
  return std::optional<fs::path>(scratch);
}

Result<std::optional<ShimSet>> prepare_hook_shims(const fs::path& dir) {
  auto found = merge_path_hooks(dir);
  // Without a revision in force, hooks that cannot be found are git's to run or not.
  if (!found.ok()) {
    // With a revision in force the caller asked for that revision's hooks, so going on without
    // shims would let git run others.
    if (carried_commit) return found.error();
    return std::optional<ShimSet>{};
  }
  const std::optional<fs::path> place = carried_place(*found);
  if (!place && !*found) return std::optional<ShimSet>{};
  std::vector<RunnableHook> hooks;
  if (!place) {
    hooks = runnable_hooks((*found)->dir);
    if (hooks.empty()) return std::optional<ShimSet>{};
  }
  // The count and the names are read before the directory is made, so a failure in either leaves
  // nothing to clean up.
  KORVEL_TRY_ASSIGN(std::uint64_t n, inherited_config_count());
  KORVEL_TRY_ASSIGN(std::vector<std::string> names, local_env_vars());
  KORVEL_TRY_ASSIGN(fs::path shim_dir, git_path(dir, "korvel-hooks-" + unique_suffix()));
  KORVEL_TRY(make_dir(shim_dir, "create the hook shims in"));
  // The shims stand in for every hook git would find, so with a revision in force a hook the
  // work tree holds and the revision does not carry runs nowhere.
  if (place) {
    // Kept inside the shim directory so that one remove_all clears both. The shims execute these
    // files by path, so the directory must last as long as git may run a hook.
    const fs::path carried = shim_dir / ".carried";
    auto written = hooks_to_run(dir, carried);
    if (!written.ok()) {
      std::error_code ec;
      fs::remove_all(shim_dir, ec);
      return written.error();
    }
    // May be empty, and the empty shim directory is still returned: pointing git at it is what
    // keeps the work tree's own hooks from running.
    hooks = runnable_hooks(carried);
  }
  for (const auto& hook : hooks) {
    fs::path shim = shim_dir / hook.name;
    std::string text = shim_text(names, hook.path);
    int fd = ::open(shim.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    bool ok = fd >= 0;
    int err = ok ? 0 : errno;
    if (ok) {
      const char* p = text.data();
      std::size_t left = text.size();
      while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          err = errno;
          ok = false;
          break;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
      // Without this a strict umask could leave the shim without the execute bits given to open,
      // and git would skip it.
      if (ok && ::fchmod(fd, 0755) != 0) {
        err = errno;
        ok = false;
      }
      ::close(fd);
    }
    if (!ok) {
      std::error_code ec;
      fs::remove_all(shim_dir, ec);
      return Error::InvalidInput(io_message("write the hook shim", shim, err));
    }
  }
  ShimSet set;
  set.dir = shim_dir;
  append_config_pair(set.config_pairs, n, "core.hooksPath", path_text(strip_verbatim_prefix(shim_dir)));
  return std::optional<ShimSet>(std::move(set));
}

// A count already in `set` wins over `inherited`, so calls can be chained. With 2 inherited and an
// empty set, the first call writes KEY_2, VALUE_2 and a count of 3; the second reads that 3 and
// writes KEY_3, VALUE_3 and a count of 4.
void append_config_pair(EnvPairs& set, std::uint64_t inherited, const std::string& key, const std::string& value) {
  std::uint64_t n = inherited;
  auto count = std::find_if(set.begin(), set.end(), [](const auto& p) { return p.first == "GIT_CONFIG_COUNT"; });
  if (count != set.end()) {
    unsigned long long given = 0;
    if (parse_u64(count->second, given)) n = given;
  }
  set.emplace_back("GIT_CONFIG_KEY_" + std::to_string(n), key);
  set.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(n), value);
  const std::string total = std::to_string(n + 1);
  // Searched again because the two insertions above may have moved the elements and left the
  // earlier iterator invalid.
  count = std::find_if(set.begin(), set.end(), [](const auto& p) { return p.first == "GIT_CONFIG_COUNT"; });
  if (count != set.end()) count->second = total;
  else set.insert(set.begin(), {"GIT_CONFIG_COUNT", total});
}

// A hook that ends with a non-zero code is a normal result, with the code in HookOutput. Errors
// are kept for a bad setting or a run that could not start, finish in time, be collected or stay
// within the output limit.
Result<HookOutput> run_commit_msg_hook(HookCommand command, const fs::path& workdir, const std::string& label,
                                       const fs::path& hook_path) {
  KORVEL_TRY_ASSIGN(auto limit, timeout_setting(TimeoutKind::Hook));
  child::Spec spec;
  spec.program = command.program;
  spec.args = std::move(command.args);
  spec.set = std::move(command.set);
  spec.unset = std::move(command.unset);
  spec.dir = strip_verbatim_prefix(workdir);
  spec.limit = limit;
  KORVEL_TRY_ASSIGN(spec.keep, processes::output_limit_setting(child::kOutputLimitVariable));
  // A hook's own children would keep its pipes open past the deadline.
  spec.own_process_group = true;
  // A hook is started as itself, never looked up on PATH.
  if (spec.program.find('/') == std::string::npos) spec.program = "./" + spec.program;
  auto outcome = child::run(spec);
  // The hook may have changed the repository it ran in.
  forget_thread_answers();
  if (!outcome.done) {
    switch (outcome.fail) {
      case child::Fail::Start:
        return Error::InvalidInput(fmt::format("cannot run the commit-msg hook at {}: {} (os error {})",
                                               path_text(hook_path), std::strerror(outcome.err_no), outcome.err_no));
      case child::Fail::TimedOut:
        return Error::InvalidInput(fmt::format("{} timed out after {:.3f}s (bound {}s; raise it with {})", label,
                                               outcome.elapsed, child::seconds_text(limit),
                                               "KORVEL_GIT_HOOK_TIMEOUT"));
      case child::Fail::Collect:
        return Error::InvalidInput(fmt::format("cannot collect {}: {} (os error {})", label,
                                               std::strerror(outcome.err_no), outcome.err_no));
      case child::Fail::Overflow:
        return Error::InvalidInput(
            processes::overflow_text(label, "the hook", outcome.on_stdout, spec.keep, child::kOutputLimitVariable));
    }
  }
  auto& f = *outcome.done;
  HookOutput out;
  // Trouble in reading the output does not fail the call; it travels with the result, so a caller
  // that relies on the text has to look at read_problems as well as at the code.
  for (const auto& p : f.out_problem) out.read_problems.push_back(fmt::format("{}: reading its standard output failed: {}", label, p));
  for (const auto& p : f.err_problem) out.read_problems.push_back(fmt::format("{}: reading its standard error failed: {}", label, p));
  out.out = std::move(f.out);
  out.err = std::move(f.err);
  out.code = f.code;
  return out;
}

}  // namespace korvel::git
