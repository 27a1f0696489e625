#include "workspace/leftover_work.hpp"

#include <fmt/format.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <algorithm>
#include <chrono>
#include <limits>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include "workspace/place_files.hpp"
#include "git/git_text.hpp"
#include "git/history.hpp"
#include "git/index.hpp"
#include "git/merge.hpp"
#include "git/native.hpp"
#include "git/read_cache.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "git/verbs.hpp"
#include "git/worktrees.hpp"
#include "registry/repository_resolve.hpp"
#include "text/text.hpp"
#include "utf8/utf8.hpp"
#include "workspace/beside_clone.hpp"
#include "workspace/place_removal.hpp"
#include "workspace/worktree_work.hpp"

namespace korvel::workspace {

namespace fs = std::filesystem;
using place_files::entry_exists;
using place_files::is_directory_entry;
using place_files::is_git_directory;

namespace {

using Kind = LeftoverWork::Kind;

std::string shown(const fs::path& path) { return utf8::lossy(path.native()); }

// Paths compared component by component, as the registry compares them.
bool same_components(const fs::path& a, const fs::path& b) { return registry::same_path(a.native(), b.native()); }

// A repository git would open here: a `.git` entry, or the files of a bare one.
bool is_repository(const fs::path& dir) { return entry_exists(dir / ".git") || is_git_directory(dir); }

// The git directory a `.git` entry of `top` leads to: itself when a directory, the target of its
// "gitdir:" line when a file. None when it leads nowhere readable.
std::optional<fs::path> dot_git_target(const fs::path& top) {
  const fs::path dot = top / ".git";
  struct stat st;
  if (::lstat(dot.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(dot, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line) || !line.starts_with("gitdir:")) return std::nullopt;
  std::string target = line.substr(7);
  while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) target.erase(target.begin());
  while (!target.empty() && (target.back() == '\r' || target.back() == ' ')) target.pop_back();
  if (target.empty()) return std::nullopt;
  fs::path p(target);
  return p.is_absolute() ? p : (top / p).lexically_normal();
}

// The same directory, however it is written: links resolved where the path exists.
fs::path settled(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

LeftoverWork unanswered(std::string sentence) { return LeftoverWork{Kind::Unanswered, {}, std::move(sentence), {}, 0}; }

LeftoverWork found(Kind kind, const fs::path& place, std::string detail = {}) {
  return LeftoverWork{kind, place, std::move(detail), {}, 0};
}

// One revision whose history counts, and what holds it.
struct Positive {
  std::string revision;
  LeftoverWork::Holder holder;
};

// The revisions after --not: every origin branch, the lender's refs when they vouch, and the
// safe commits the repository has.
// `origin_vouches` is false once the origin could not be asked: what it held before proves nothing.
std::vector<std::string> not_list(const fs::path& dir, const CloneScope& scope, bool origin_vouches = true) {
  std::vector<std::string> out{"--not"};
  if (origin_vouches) out.push_back("--remotes=origin");
  if (scope.lender_vouches) out.push_back("--alternate-refs");
  for (const auto& s : scope.safe)
    if (!s.empty() && !git::looks_like_option(s) && git::object_exists(git::RepoPair(dir), s + "^{commit}"))
      out.push_back(s);
  return out;
}

// How many commits of `positive` nothing that vouches carries; none when git cannot say.
std::optional<std::uint64_t> commits_beyond(const fs::path& dir, const std::vector<std::string>& positive,
                                            const CloneScope& scope, std::string& failure, bool origin_vouches = true) {
  std::vector<std::string> args;
  for (const auto& p : positive) {
    if (git::looks_like_option(p)) {
      failure = fmt::format("{} is not a revision git can be asked about", p);
      return std::nullopt;
    }
    args.push_back(p);
  }
  for (auto& s : not_list(dir, scope, origin_vouches)) args.push_back(std::move(s));
  auto out = git::read_fresh([&] { return git::count_commits_checked(dir, args); });
  if (!out.ok()) {
    failure = out.error().fmt();
    return std::nullopt;
  }
  const auto text = git::trim_view(out->out);
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      failure = fmt::format("git rev-list --count printed {}", std::string(text));
      return std::nullopt;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (text.empty()) {
    failure = "git rev-list --count printed nothing";
    return std::nullopt;
  }
  return n;
}

// Whether an ignored path lies under one of the paths given up by configuration.
bool disposable(std::string_view path, const std::vector<std::string>& entries) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  for (std::string_view e : entries) {
    while (!e.empty() && e.back() == '/') e.remove_suffix(1);
    while (e.starts_with("./")) e.remove_prefix(2);
    if (e.empty()) continue;
    if (path == e || (path.size() > e.size() && path.starts_with(e) && path[e.size()] == '/')) return true;
  }
  return false;
}

// What a working tree holds that no commit does: changes, untracked files and, when removing it
// would take them, ignored files (those under a path given up by configuration excepted).
std::optional<LeftoverWork> files_work(const fs::path& tree, bool ignored, const std::vector<std::string>& given_up) {
  // Asking writes nothing: a refreshed index would make the place look freshly written.
  auto out = git::read_fresh([&] { return git::status_porcelain_checked(tree, ignored); });
  if (!out.ok()) return unanswered(fmt::format("git could not tell whether {} is clean: {}", shown(tree), out.error().fmt()));
  if (!out->out_valid || !out->read_problems.empty())
    return unanswered(
        fmt::format("git could not tell whether {} is clean: its status could not be read as text", shown(tree)));
  const std::string& text = out->out;
  std::optional<std::string> kept_ignored;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view entry(text.data() + at, end - at);
    at = end + 1;
    if (entry.size() < 4) continue;
    const bool renamed = entry[0] == 'R' || entry[0] == 'C';
    if (renamed) at = text.find('\0', at) == std::string::npos ? text.size() : text.find('\0', at) + 1;
    if (entry.starts_with("!! ")) {
      if (!kept_ignored && !disposable(entry.substr(3), given_up)) kept_ignored = std::string(entry.substr(3));
      continue;
    }
    return found(Kind::Changes, tree);
  }
  if (kept_ignored) return found(Kind::IgnoredFile, tree, *kept_ignored);
  return std::nullopt;
}

std::optional<LeftoverWork> operation_work(const fs::path& worktree) {
  std::string failure;
  if (auto op = operation_in_progress(worktree, failure)) return found(Kind::Operation, worktree, *op);
  if (!failure.empty()) return unanswered(fmt::format("git could not tell what {} is doing: {}", shown(worktree), failure));
  return std::nullopt;
}

// Why one worktree must stay: uncommitted changes (ignored files too, when asked) or an
// operation in progress.
// An edit git is told not to look at (skip-worktree, assume-unchanged) is still an edit.
std::optional<LeftoverWork> hidden_edit_work(const fs::path& worktree) {
  auto git_dir = dot_git_target(worktree);
  if (!git_dir) return std::nullopt;  // git itself answered for the tree; it has no index of its own to read
  auto edited = git::hidden_index_edit(worktree, *git_dir / "index");
  if (!edited.ok())
    return unanswered(fmt::format("git could not tell whether {} is clean: {}", shown(worktree), edited.error().fmt()));
  if (*edited) return found(Kind::HiddenEdit, worktree, **edited);
  return std::nullopt;
}

// An operation is named first: the files a stopped merge or revert leaves are its own, and it is
// the operation that must be concluded or abandoned.
std::optional<LeftoverWork> worktree_work(const fs::path& worktree, bool ignored,
                                          const std::vector<std::string>& given_up) {
  if (auto why = operation_work(worktree)) return why;
  if (auto why = files_work(worktree, ignored, given_up)) return why;
  return hidden_edit_work(worktree);
}

// The clone's own directory. Cut without a checkout it has no index and holds nothing but its git
// directory; once something was checked out there it is a working tree like any other.
std::optional<LeftoverWork> own_tree_work(const fs::path& clone, const CloneScope& scope) {
  // A repository without a working tree (a bare one, a separate git directory) has no files to lose.
  if (!entry_exists(clone / ".git") && is_git_directory(clone)) return std::nullopt;
  auto index = git::read_fresh([&] { return git::git_path(clone, "index"); });
  if (!index.ok())
    return unanswered(fmt::format("git could not tell whether {} is clean: {}", shown(clone), index.error().fmt()));
  if (entry_exists(*index)) return worktree_work(clone, scope.ignored_files_count, scope.given_up);
  std::error_code ec;
  for (fs::directory_iterator it(clone, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename() != ".git") return found(Kind::UntrackedEntry, clone, shown(it->path()));
  if (ec) return unanswered(fmt::format("{} could not be listed: {}", shown(clone), ec.message()));
  return operation_work(clone);
}

// The refs a clone holds, one revision each: the origin's branches and the stash (counted entry
// by entry) left out, and the local branches too when asked.
std::optional<std::vector<Positive>> refs_of(const fs::path& clone, bool without_branches, std::string& failure) {
  auto out = git::read_fresh([&] { return git::refs_with_ids_checked(clone); });
  if (!out.ok()) {
    failure = out.error().fmt();
    return std::nullopt;
  }
  std::vector<Positive> refs;
  for (std::string_view line : git::split_lines(out->out)) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view name = line.substr(space + 1);
    if (name.starts_with("refs/remotes/origin/") || name == "refs/stash") continue;
    if (without_branches && name.starts_with("refs/heads/")) continue;
    refs.push_back(Positive{std::string(line.substr(0, space)), {std::string(name), std::nullopt}});
  }
  return refs;
}

// The holders among `positives` whose own history holds commits nothing that vouches carries.
// One walk lists those commits for all of them: a revision holds some exactly when its own commit
// is among them, since a commit that is carried is carried with its whole history.
std::vector<LeftoverWork::Holder> holders_beyond(const fs::path& clone, const std::vector<Positive>& positives,
                                                 const CloneScope& scope, bool origin_vouches) {
  std::vector<LeftoverWork::Holder> holders;
  std::vector<std::string> args;
  for (const Positive& p : positives) args.push_back(p.revision);
  for (auto& s : not_list(clone, scope, origin_vouches)) args.push_back(std::move(s));
  auto listed = git::read_fresh([&] { return git::list_commits_checked(clone, args); });
  std::set<std::string_view> beyond;
  if (listed.ok())
    for (std::string_view line : git::split_lines(listed->out))
      if (git::is_object_id(line)) beyond.insert(line);
  for (const Positive& p : positives) {
    if (listed.ok()) {
      if (auto commit = git::resolve_commit(clone, p.revision)) {
        if (beyond.count(*commit)) holders.push_back(p.holder);
        continue;
      }
    }
    std::string failure;
    auto n = commits_beyond(clone, {p.revision}, scope, failure, origin_vouches);
    if (!n || *n > 0) holders.push_back(p.holder);
  }
  return holders;
}

std::string holder_text(const LeftoverWork::Holder& h) {
  if (!h.worktree) return h.ref;
  if (h.ref == "HEAD") return fmt::format("the HEAD of {}", shown(*h.worktree));
  return fmt::format("{} of the worktree at {}", h.ref, shown(*h.worktree));
}


// Commits of every ref and HEAD of the repository at `git_dir` that none of its remotes holds.
std::optional<std::uint64_t> commits_no_remote_holds(const fs::path& git_dir, const std::vector<std::string>& more,
                                                     const std::vector<std::string>& remotes, std::string& failure) {
  auto out = git::read_fresh([&] {
    return git::count_commits_no_remote_holds_checked(git_dir, more, remotes);
  });
  if (!out.ok()) {
    failure = out.error().fmt();
    return std::nullopt;
  }
  const auto text = git::trim_view(out->out);
  std::uint64_t n = 0;
  if (text.empty()) {
    failure = "git rev-list --count printed nothing";
    return std::nullopt;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      failure = fmt::format("git rev-list --count printed {}", std::string(text));
      return std::nullopt;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The repositories git keeps for submodules under `modules`, nested submodules included.
void module_repositories(const fs::path& modules, std::vector<fs::path>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(modules, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code st_ec;
    if (!it->is_directory(st_ec) || it->is_symlink(st_ec)) continue;
    const fs::path p = it->path();
    // A submodule's name may hold slashes: a directory without HEAD is one more level of its name.
    if (entry_exists(p / "HEAD") && entry_exists(p / "objects")) {
      out.push_back(p);
      module_repositories(p / "modules", out);
    } else {
      module_repositories(p, out);
    }
  }
}


// The first worktree of the clone whose directory is away while git keeps its admin directory:
// a locked one that is missing or empty (a disk not mounted under it), or an unlocked one that
// is missing (moved by hand: `git worktree repair` finds it again from its admin directory).
std::optional<LeftoverWork> away_worktree(const fs::path& clone, std::string& failure) {
  auto out = git::read_fresh([&] { return git::worktree_list_checked(clone); });
  if (!out.ok()) {
    failure = out.error().fmt();
    return std::nullopt;
  }
  std::optional<fs::path> current;
  bool is_locked = false;
  bool bare = false;
  auto settle = [&]() -> std::optional<LeftoverWork> {
    if (!current || bare || same_components(*current, clone)) return std::nullopt;
    std::error_code ec;
    if (!entry_exists(*current)) return found(is_locked ? Kind::LockedWorktree : Kind::MovedWorktree, *current);
    if (is_locked && fs::is_directory(*current, ec) && fs::is_empty(*current, ec) && !ec)
      return found(Kind::LockedWorktree, *current);
    return std::nullopt;
  };
  const std::string& text = out->out;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view field(text.data() + at, end - at);
    at = end + 1;
    if (field.empty()) {
      if (auto gone = settle()) return gone;
      current.reset();
      is_locked = false;
      bare = false;
      if (end >= text.size()) break;
      continue;
    }
    if (field.starts_with("worktree ")) current = fs::path(std::string(field.substr(9)));
    else if (field == "bare") bare = true;
    else if (field == "locked" || field.starts_with("locked ")) is_locked = true;
  }
  return settle();
}

// More ids than this are handed to git's own reflog walk rather than written on its command line.
constexpr std::size_t kReflogIdsOnCommandLine = 10000;

// The commit ids one reflog file names in the entries git still keeps. False when it cannot be read.
bool read_reflog(const fs::path& file, std::int64_t since, std::set<std::string>& ids) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  static const std::string null_id(40, '0');
  for (std::string line; std::getline(in, line);) {
    // "<old> <new> <who> <when> <zone>\t<message>"
    if (line.size() < 82 || line[40] != ' ' || line[81] != ' ') continue;
    const std::string_view head = std::string_view(line).substr(0, line.find('\t'));
    const auto zone = head.rfind(' ');
    if (zone == std::string_view::npos || zone == 0) continue;
    const auto when_at = head.rfind(' ', zone - 1);
    if (when_at == std::string_view::npos) continue;
    std::int64_t when = 0;
    bool number = zone > when_at + 1;
    for (char c : head.substr(when_at + 1, zone - when_at - 1)) {
      if (c < '0' || c > '9') number = false;
      else when = when * 10 + (c - '0');
    }
    // An entry whose time cannot be read is kept, as git keeps what it cannot date.
    if (number && when < since) continue;
    for (std::string_view id : {std::string_view(line).substr(0, 40), std::string_view(line).substr(41, 40)})
      if (git::is_object_id(id) && id != null_id) ids.emplace(id);
  }
  return true;
}

// Every reflog file below `logs`, the origin's remote-tracking ones (the host's history, not work
// of this place) and the stash's (counted entry by entry elsewhere) left out.
bool read_reflogs(const fs::path& logs, std::int64_t since, std::set<std::string>& ids) {
  std::error_code ec;
  if (!entry_exists(logs)) return true;
  fs::recursive_directory_iterator it(logs, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const fs::path rel = it->path().lexically_relative(logs);
    if (rel == fs::path("refs") / "remotes" || rel == fs::path("refs") / "stash") {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code st_ec;
    if (it->is_regular_file(st_ec) && !read_reflog(it->path(), since, ids)) return false;
  }
  return true;
}

// Git expires a reflog entry no ref reaches after gc.reflogExpireUnreachable (30 days unless set);
// one it still keeps is a way back to its commit: the oldest entry time the repository at
// `git_dir` keeps, by its own setting.
std::int64_t reflog_horizon(const fs::path& git_dir) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const auto kept = git::reflog_unreachable_seconds(git_dir);
  if (!kept) return std::numeric_limits<std::int64_t>::min();
  return now.count() - *kept;
}

// The commits of `lost` (reflog ids) that nothing in `kept` and no voucher of the scope reaches,
// newest first; none when git cannot say. `whole_walk` has git read the reflogs itself instead.
std::optional<std::vector<std::string>> reflog_commits_beyond(const fs::path& dir, const std::set<std::string>& lost,
                                                              const std::vector<std::string>& kept, bool whole_walk,
                                                              const CloneScope& scope, std::string& failure,
                                                              bool origin_vouches = true) {
  std::vector<std::string> args;
  if (whole_walk) args.push_back("--reflog");
  else args.insert(args.end(), lost.begin(), lost.end());
  for (auto& s : not_list(dir, scope, origin_vouches)) args.push_back(std::move(s));
  args.insert(args.end(), kept.begin(), kept.end());
  auto out = git::read_fresh([&] { return git::list_commits_ignore_missing_checked(dir, args); });
  if (!out.ok()) {
    failure = out.error().fmt();
    return std::nullopt;
  }
  std::vector<std::string> commits;
  for (std::string_view line : git::split_lines(out->out))
    if (!line.empty()) commits.emplace_back(line);
  return commits;
}

// More reflog-only commits than this are not judged by their content: the place stays.
constexpr std::size_t kReflogCommitsJudgedByContent = 256;
// Beyond this many origin branches, only the origin's default branch is asked to carry them.
constexpr std::size_t kCarrierBranchesAsked = 16;

// Whether the commits only a reflog leads to are work that landed: the changes of each newest
// one (every path any of its commits since its fork touched) read the same in an origin branch
// or a safe commit, as after a squash landing or a rebase. Their ancestors among them go with it.
// Any doubt answers false, which keeps the place.
bool reflog_commits_landed(const fs::path& dir, const std::vector<std::string>& commits, const CloneScope& scope,
                           bool fetch) {
  if (commits.empty() || commits.size() > kReflogCommitsJudgedByContent) return false;
  if (fetch) {
    // The carriers must be what the origin holds now; an origin that cannot be asked carries nothing.
    auto fetched = git::fetch_origin_locked(dir);
    git::forget_thread_answers();
    if (!fetched.ok()) return false;
  }
  auto tips = git::read_fresh([&] { return git::independent_commits_checked(dir, commits); });
  auto carriers = git::read_fresh([&] { return git::origin_tracking_ids_checked(dir); });
  if (!tips.ok() || !carriers.ok()) return false;
  std::vector<std::string> candidates;
  for (std::string_view line : git::split_lines(carriers->out))
    if (git::is_object_id(line)) candidates.emplace_back(line);
  if (candidates.size() > kCarrierBranchesAsked) {
    candidates.clear();
    auto head = git::read_fresh([&] { return git::rev_parse_verify_quiet(dir, "refs/remotes/origin/HEAD"); });
    if (head.ok() && head->code == 0 && git::is_object_id(git::trim_view(head->out)))
      candidates.emplace_back(git::trim_view(head->out));
  }
  for (const auto& s : scope.safe)
    if (!s.empty() && !git::looks_like_option(s) && git::object_exists(git::RepoPair(dir), s + "^{commit}"))
      candidates.push_back(s);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  const git::RepoPair repo(dir);
  for (std::string_view line : git::split_lines(tips->out)) {
    if (line.empty()) continue;
    const std::string tip(line);
    bool carried = false;
    for (const auto& candidate : candidates) {
      auto fork = git::merge_base(repo, candidate, tip);
      if (!fork.ok() || !*fork) continue;
      auto carries = git::carries_changes(repo, candidate, **fork, tip);
      if (carries.ok() && *carries) {
        carried = true;
        break;
      }
    }
    if (!carried) return false;
  }
  return true;
}

// Whether each of `ids` is a safe commit or in one's history, as the repository's own files tell;
// any question they cannot answer says no, and git is asked.
bool all_in_safe_history(const fs::path& dir, const std::set<std::string>& ids, const std::vector<std::string>& safe) {
  std::vector<std::string> tips;
  for (const auto& s : safe)
    if (git::is_object_id(s)) tips.push_back(s);
  if (tips.empty()) return false;
  for (const auto& id : ids) {
    const bool carried = std::any_of(tips.begin(), tips.end(), [&](const std::string& tip) {
      return id == tip || git::native::is_ancestor(dir, {}, id, tip) == git::native::Tri::Yes;
    });
    if (!carried) return false;
  }
  return true;
}

LeftoverWork reflog_finding(const fs::path& place, const std::vector<std::string>& commits) {
  LeftoverWork work = found(Kind::Reflog, place, commits.front());
  work.commits = commits.size();
  return work;
}

// Commits only the reflogs of the clone (its own and its worktrees') keep, which removing the
// clone with them loses.
std::optional<LeftoverWork> clone_reflog_work(const fs::path& clone, const fs::path& git_dir, const CloneScope& scope,
                                              bool fetch, bool origin_asked) {
  const std::int64_t since = reflog_horizon(git_dir);
  std::set<std::string> ids;
  bool readable = read_reflogs(git_dir / "logs", since, ids);
  std::error_code ec;
  for (fs::directory_iterator it(git_dir / "worktrees", ec); readable && !ec && it != fs::directory_iterator();
       it.increment(ec))
    readable = read_reflogs(it->path() / "logs", since, ids);
  const bool whole_walk = !readable || ids.size() > kReflogIdsOnCommandLine || entry_exists(git_dir / "reftable");
  if (!whole_walk && ids.empty()) return std::nullopt;
  if (!whole_walk && all_in_safe_history(clone, ids, scope.safe)) return std::nullopt;
  std::string failure;
  // Every ref was judged before this (counted, or left to the caller): only what no ref reaches is
  // the reflogs' own.
  auto beyond = reflog_commits_beyond(clone, ids, {"--all"}, whole_walk, scope, failure, origin_asked);
  if (!beyond)
    return unanswered(fmt::format("git could not count the commits the reflogs of {} hold: {}", shown(clone), failure));
  if (beyond->empty() || (origin_asked && reflog_commits_landed(clone, *beyond, scope, fetch))) return std::nullopt;
  return reflog_finding(clone, *beyond);
}

}  // namespace

namespace {

// A path as a key: normal form, without a trailing separator.
std::string plain_form(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path()) n = n.parent_path();
  return n.native();
}

// Whether the repository has remote-tracking refs at all: only then can a stale one vouch.
bool has_remote_refs(const fs::path& git_dir) {
  std::error_code ec;
  if (is_directory_entry(git_dir / "refs" / "remotes") && !fs::is_empty(git_dir / "refs" / "remotes", ec)) return true;
  std::ifstream packed(git_dir / "packed-refs", std::ios::binary);
  for (std::string line; packed && std::getline(packed, line);)
    if (line.find(" refs/remotes/") != std::string::npos) return true;
  return false;
}

// A worktree git keeps for the repository whose common git directory is `git_dir` that lies
// outside the place: removing the place would leave it without a repository.
std::optional<LeftoverWork> lent_worktree(const fs::path& repository, const fs::path& git_dir, const fs::path& place) {
  for (const KeptWorktree& w : kept_worktrees(git_dir)) {
    // One whose directory is away, or empty, is kept or let go by what git says of it.
    std::error_code ec;
    if (w.top.empty() || !entry_exists(w.top) || (fs::is_directory(w.top, ec) && fs::is_empty(w.top, ec) && !ec))
      continue;
    if (!lies_inside(w.top, place)) return found(Kind::LentWorktree, w.top, shown(repository));
  }
  return std::nullopt;
}

// A repository korvel knows of outside the place that borrows the objects of a store inside it.
std::optional<LeftoverWork> lent_objects(const fs::path& place) {
  std::string failure;
  auto borrower = known_borrower(place, failure);
  if (!failure.empty())
    return unanswered(
        fmt::format("what borrows the objects of {} could not be told: {}", shown(place), failure));
  if (!borrower) return std::nullopt;
  return found(Kind::Borrower, borrower->store, shown(borrower->repository));
}

// The git directories whose object stores the repository's alternates name outside the place:
// only what they hold vouches for what it holds. `doubtful` when one lies inside the place or
// the alternates could not be read.
struct Lenders {
  std::vector<fs::path> git_dirs;
  bool doubtful = false;
};
Lenders lenders_of(const fs::path& git_dir, const fs::path& place) {
  Lenders out;
  std::vector<fs::path> stores;
  out.doubtful = !alternate_object_dirs(git_dir / "objects", stores);
  for (const fs::path& store : stores) {
    if (lies_inside(store, place)) out.doubtful = true;
    else out.git_dirs.push_back(store.parent_path());
  }
  return out;
}

// Large-file objects the repository's store holds that no lender's store holds: the origin's
// large-file store cannot be asked offline, so nothing else vouches for them.
std::optional<LeftoverWork> large_file_work(const fs::path& repository, const fs::path& git_dir,
                                            const std::vector<fs::path>& holders) {
  std::vector<std::string> ids;
  std::string failure;
  if (!large_files_held_nowhere_else(git_dir, holders, ids, failure))
    return unanswered(fmt::format("the large-file objects of {} could not be listed: {}", shown(repository), failure));
  if (ids.empty()) return std::nullopt;
  LeftoverWork work = found(Kind::LargeFile, repository, ids.front());
  work.commits = ids.size();
  return work;
}

// Whether the repository's origin leads inside the place: a repository there goes with it, and
// proves nothing. (One that has no origin, or none git can name, is asked nothing of it: the
// fetch that would make it vouch fails.)
bool origin_inside(const fs::path& repository, const fs::path& place) {
  // Read from the repository's configuration in process where it can be; git answers the rest.
  const git::NativeScope native;
  auto url = git::origin_url(repository);
  if (!url.ok()) return false;
  auto local = local_url_path(*url, repository);
  return local && lies_inside(*local, place);
}

// The remotes of a repository without a working tree whose URLs lead nowhere inside the place.
// None when they cannot be listed.
std::vector<std::string> vouching_remotes(const fs::path& git_dir, const fs::path& place) {
  std::vector<std::string> names;
  if (!has_remote_refs(git_dir)) return names;
  auto remotes = git::read_fresh([&] { return git::remote_fetch_urls(git_dir); });
  if (!remotes.ok()) return names;
  for (const auto& [name, url] : *remotes) {
    auto local = local_url_path(url, git_dir);
    if (!local || !lies_inside(*local, place)) names.push_back(name);
  }
  return names;
}

bool is_worktree_own_ref(std::string_view name) {
  return name.starts_with("refs/worktree/") || name.starts_with("refs/bisect/") || name.starts_with("refs/rewritten/");
}

// The refs a worktree keeps for itself, read from its admin directory, else asked of git there.
std::optional<std::vector<std::pair<std::string, std::string>>> own_refs_of(const KeptWorktree& w,
                                                                            std::string& failure) {
  if (auto refs = worktree_own_refs(w.admin)) return refs;
  if (w.top.empty() || !entry_exists(w.top)) {
    failure = "they are not loose files, and its directory is not there to ask git in";
    return std::nullopt;
  }
  auto out = git::read_fresh([&] { return git::refs_with_ids_checked(w.top); });
  if (!out.ok()) {
    failure = out.error().fmt();
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> refs;
  for (std::string_view line : git::split_lines(out->out)) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos || !is_worktree_own_ref(line.substr(space + 1))) continue;
    refs.emplace_back(std::string(line.substr(space + 1)), std::string(line.substr(0, space)));
  }
  return refs;
}

LeftoverWork unreadable_own_refs(const KeptWorktree& w, const std::string& failure) {
  return unanswered(fmt::format("the refs the worktree {} keeps for itself could not be read: {}",
                                shown(w.top.empty() ? w.admin : w.top), failure));
}

// A repository without a working tree goes whole with its directory: every commit of its refs,
// HEAD, reflogs and its worktrees' own refs must be held by one of its remotes outside the place,
// asked afresh, and every large-file object by a store it borrows from.
std::optional<LeftoverWork> git_dir_work(const fs::path& repository, const fs::path& git_dir, const fs::path& place) {
  if (auto lent = lent_worktree(repository, git_dir, place)) return lent;
  if (auto large = large_file_work(repository, git_dir, lenders_of(git_dir, place).git_dirs)) return large;
  std::vector<std::string> more;
  for (const KeptWorktree& w : kept_worktrees(git_dir)) {
    std::string unread;
    auto refs = own_refs_of(w, unread);
    if (!refs) return unreadable_own_refs(w, unread);
    for (const auto& ref : *refs) more.push_back(ref.second);
  }
  const std::vector<std::string> remotes = vouching_remotes(git_dir, place);
  std::string failure;
  auto n = commits_no_remote_holds(git_dir, more, remotes, failure);
  if (!n)
    return unanswered(fmt::format("git could not count the commits of the repository {}: {}", shown(repository), failure));
  if (*n == 0 && !remotes.empty()) {
    auto fetched = git::fetch_all_remotes_of(git_dir);
    git::forget_thread_answers();
    if (!fetched.ok())
      return unanswered(fmt::format("the remotes of the repository {} could not be asked whether they still hold its "
                                    "commits: {}",
                                    shown(repository), fetched.error().fmt()));
    n = commits_no_remote_holds(git_dir, more, remotes, failure);
    if (!n)
      return unanswered(
          fmt::format("git could not count the commits of the repository {}: {}", shown(repository), failure));
  }
  if (*n == 0) return std::nullopt;
  LeftoverWork work = found(Kind::Repository, repository);
  work.commits = *n;
  return work;
}

std::optional<LeftoverWork> clone_work_in(const fs::path& clone, const CloneScope& given, const fs::path& place,
                                          bool whole_place);

// A repository found in a place goes with it: judged as a clone of its own is, its working files,
// index, stash, reflogs and every ref, with nothing but its origin outside the place (asked
// afresh) vouching.
std::optional<LeftoverWork> nested_work(const FoundRepository& r, bool ignored_files_count, const fs::path& place) {
  if (!r.tree) return git_dir_work(r.top, r.git_dir, place);
  CloneScope own;
  own.ignored_files_count = ignored_files_count;
  auto why = clone_work_in(r.top, own, place, false);
  if (!why || why->kind != Kind::Commits) return why;
  LeftoverWork work = found(Kind::Repository, r.top);
  work.commits = why->commits;
  return work;
}

std::optional<LeftoverWork> walk_place(const fs::path& dir, const std::vector<fs::path>& skip, bool root_counts,
                                       bool ignored_files_count) {
  PlaceRepositories inside = place_repositories(dir, skip, root_counts);
  if (inside.stop) return inside.stop;
  if (auto lent = lent_objects(dir)) return lent;
  for (const auto& r : inside.repositories)
    if (auto why = nested_work(r, ignored_files_count, dir)) return why;
  return std::nullopt;
}

// The submodules' repositories of a git directory (and of its worktrees'), judged as going with
// the place.
std::optional<LeftoverWork> modules_work(const fs::path& git_dir, const fs::path& place) {
  std::vector<fs::path> repositories;
  module_repositories(git_dir / "modules", repositories);
  std::error_code ec;
  for (fs::directory_iterator it(git_dir / "worktrees", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    module_repositories(it->path() / "modules", repositories);
  for (const fs::path& r : repositories)
    if (auto why = git_dir_work(r, r, place)) return why;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> operation_in_progress(const fs::path& worktree, std::string& failure) {
  auto op = git::operation_in_progress(worktree);
  if (!op.ok()) {
    failure = op.error().fmt();
    return std::nullopt;
  }
  if (!*op) return std::nullopt;
  return (*op)->what;
}

namespace {

// Every entry of the stash, not only its tip, is work no branch shows.
std::optional<LeftoverWork> stash_work(const fs::path& clone, const CloneScope& scope, bool origin_vouches) {
  const auto stashes = git::stash_entries(clone);
  if (stashes.empty()) return std::nullopt;
  std::string failure;
  auto beyond = commits_beyond(clone, stashes, scope, failure, origin_vouches);
  if (!beyond)
    return unanswered(fmt::format("git could not count the commits the stash of {} holds: {}", shown(clone), failure));
  if (*beyond > 0) return found(Kind::Stash, clone);
  return std::nullopt;
}

}  // namespace

std::optional<LeftoverWork> clone_stash_work(const fs::path& clone, const CloneScope& scope) {
  return stash_work(clone, scope, true);
}

namespace {

// The clone judged as going with `place`; `whole_place`: the place's own borrowers are asked too
// (once, by the outermost judgement).
std::optional<LeftoverWork> clone_work_in(const fs::path& clone, const CloneScope& given, const fs::path& place,
                                          bool whole_place) {
  auto worktrees = git::read_fresh([&] { return git::list_worktrees(clone); });
  if (!worktrees.ok())
    return unanswered(fmt::format("the worktrees of {} could not be listed: {}", shown(clone), worktrees.error().fmt()));
  fs::path git_dir;
  {
    auto common = git::read_fresh([&] { return git::git_common_dir(clone); });
    if (!common.ok())
      return unanswered(fmt::format("git could not name the git directory of {}: {}", shown(clone), common.error().fmt()));
    git_dir = common->is_absolute() ? *common : clone / *common;
  }
  // What the place lends out, read in-process: a worktree of the clone outside it (added by hand)
  // and a repository korvel knows of that borrows its objects would both be left broken.
  if (auto lent = lent_worktree(clone, git_dir, place)) return lent;
  if (whole_place)
    if (auto lent = lent_objects(place)) return lent;
  // Every tree walked first, in-process: a mount below any of them keeps the clone before git is
  // asked anything, and the repositories found there are judged once the clone's own state is.
  std::vector<FoundRepository> nested;
  {
    std::vector<fs::path> trees;
    for (const auto& w : *worktrees) trees.push_back(w.path);
    for (const auto& tree : trees) {
      // A bare repository's own directory is its git directory: nothing else lives there.
      if (same_components(tree, git_dir) || !entry_exists(tree)) continue;
      std::vector<fs::path> skip{git_dir, tree / ".git"};
      for (const auto& other : trees)
        if (!same_components(other, tree)) skip.push_back(other);
      PlaceRepositories inside = place_repositories(tree, skip, false);
      if (inside.stop) return inside.stop;
      nested.insert(nested.end(), inside.repositories.begin(), inside.repositories.end());
    }
  }

  // Only what lies outside the place vouches: a lender whose store is inside it, or an origin
  // whose URL leads there, goes with it. Branches a caller judges by the origin are then judged here.
  CloneScope scope = given;
  const Lenders lenders = lenders_of(git_dir, place);
  if (lenders.doubtful) scope.lender_vouches = false;
  // Large-file objects only this store holds are lost with it; a lender's store may hold them too.
  if (auto large = large_file_work(clone, git_dir, lenders.git_dirs)) return large;
  const bool origin_vouches = !origin_inside(clone, place);
  if (!origin_vouches) {
    scope.fetch = false;
    scope.branches_judged_elsewhere = false;
  }

  // Every worktree HEAD counts; one on a branch the caller judges itself is that branch's.
  std::vector<Positive> positives;
  for (const auto& w : *worktrees) {
    // git names a main worktree whose git directory is separate by that directory.
    if (same_components(w.path, clone) || same_components(w.path, git_dir)) {
      if (auto why = own_tree_work(clone, scope)) return why;
    } else {
      // A worktree whose directory is gone, or empty (its adding was cut short), holds nothing.
      std::error_code ec;
      if (!entry_exists(w.path) || (fs::is_directory(w.path, ec) && fs::is_empty(w.path, ec) && !ec)) continue;
      if (auto why = worktree_work(w.path, scope.ignored_files_count, scope.given_up)) return why;
    }
    if (scope.branches_judged_elsewhere && w.branch) continue;
    // Read from the worktree's files when they tell; git answers what they do not.
    const auto native_head = git::read_fresh([&] { return git::native::resolve_revision(w.path, "HEAD"); });
    if (native_head.kind == git::native::Revision::Kind::Id) {
      positives.push_back(Positive{native_head.id, {"HEAD", w.path}});
      continue;
    }
    auto head = git::read_fresh([&] { return git::rev_parse_verify_quiet(w.path, "HEAD^{commit}"); });
    if (!head.ok())
      return unanswered(fmt::format("git could not read the HEAD of {}: {}", shown(w.path), head.error().fmt()));
    if (head->code == 0) positives.push_back(Positive{std::string(git::trim_view(head->out)), {"HEAD", w.path}});
  }
  // The refs each linked worktree keeps for itself (refs/worktree/, refs/bisect/), which the clone's
  // own listing never shows.
  for (const KeptWorktree& w : kept_worktrees(git_dir)) {
    std::string unread;
    auto refs = own_refs_of(w, unread);
    if (!refs) return unreadable_own_refs(w, unread);
    for (auto& [name, id] : *refs) positives.push_back(Positive{id, {name, w.top}});
  }

  // Git keeps a worktree whose directory is away (on a disk not mounted, moved by hand); so does this.
  std::string away_failure;
  auto away = away_worktree(clone, away_failure);
  if (!away_failure.empty())
    return unanswered(fmt::format("the worktrees of {} could not be listed: {}", shown(clone), away_failure));
  if (away) return away;
  // Repositories removing the clone or its worktrees would take along: submodules' (under the git
  // directory's modules/, the clone's and each worktree's) and any found in a worktree.
  if (auto why = modules_work(git_dir, place)) return why;
  const std::string own_store = plain_form(settled(git_dir)) + "/";
  for (const auto& r : nested) {
    // A submodule's checkout: its store is judged above, its files by the status of the tree around it.
    if (r.tree && plain_form(settled(r.git_dir)).starts_with(own_store)) continue;
    if (auto why = nested_work(r, scope.ignored_files_count, place)) return why;
  }

  // Last, what only a reflog still leads to (a commit left behind by a reset or a switch away from
  // a detached HEAD): asked only once everything else would let the clone go.
  bool fetched = false;
  bool origin_asked = origin_vouches;
  auto reflog_work = [&]() -> std::optional<LeftoverWork> {
    if (!scope.reflogs_count) return std::nullopt;
    return clone_reflog_work(clone, git_dir, scope, scope.fetch && !fetched, origin_asked);
  };

  std::string failure;
  if (auto stash = stash_work(clone, scope, origin_vouches)) return stash;

  auto refs = refs_of(clone, scope.branches_judged_elsewhere, failure);
  if (!refs) return unanswered(fmt::format("git could not list the refs of {}: {}", shown(clone), failure));
  positives.insert(positives.end(), refs->begin(), refs->end());
  if (positives.empty()) return reflog_work();
  // One revision once: the same commits are counted, and one tip is a question read in process.
  std::vector<std::string> revisions;
  for (const auto& p : positives)
    if (std::find(revisions.begin(), revisions.end(), p.revision) == revisions.end()) revisions.push_back(p.revision);
  // What the safe commits alone carry needs no word from the origin: a clone holding nothing
  // beyond them goes without the origin being asked or fetched.
  if (!scope.safe.empty()) {
    std::string unused;
    auto own = commits_beyond(clone, revisions, scope, unused, /*origin_vouches=*/false);
    // The reflogs the same way; what only the origin may carry is asked of it below, fetched.
    if (own && *own == 0 &&
        (!scope.reflogs_count || !clone_reflog_work(clone, git_dir, scope, /*fetch=*/false, /*origin_asked=*/false)))
      return std::nullopt;
  }
  auto beyond = commits_beyond(clone, revisions, scope, failure, origin_vouches);
  if (!beyond) return unanswered(fmt::format("git could not count the commits {} holds: {}", shown(clone), failure));
  // Origin branches deleted since the last fetch must not vouch for anything: before the count
  // lets the clone go, it is made again against what the origin holds now. (A stale ref only
  // ever vouches for more, so a count that already keeps the clone needs no fetch.)
  if (*beyond == 0 && scope.fetch) {
    auto asked = git::fetch_origin_locked(clone);
    git::forget_thread_answers();
    fetched = true;
    // An origin that cannot be asked vouches for nothing: only the rest may still carry it all.
    origin_asked = asked.ok();
    beyond = commits_beyond(clone, revisions, scope, failure, origin_asked);
    if (!beyond) return unanswered(fmt::format("git could not count the commits {} holds: {}", shown(clone), failure));
    if (!origin_asked && *beyond > 0)
      return unanswered(fmt::format("{} holds {} commit(s) that only what its origin held when last asked carries, and "
                                    "the origin could not be asked whether it still does: {}",
                                    shown(clone), *beyond, asked.error().fmt()));
  }
  if (*beyond == 0) return reflog_work();
  LeftoverWork work = found(Kind::Commits, clone);
  work.commits = *beyond;
  work.holders = holders_beyond(clone, positives, scope, origin_asked);
  return work;
}

}  // namespace

std::optional<LeftoverWork> clone_leftover_work(const fs::path& clone, const CloneScope& scope) {
  fs::path own = clone.lexically_normal();
  if (!own.has_filename()) own = own.parent_path();
  return clone_work_in(clone, scope, own.parent_path(), true);
}

std::string leftover_work_text(const LeftoverWork& work) {
  const std::string place = shown(work.place);
  switch (work.kind) {
    case Kind::Unanswered: return work.detail;
    case Kind::Changes: return fmt::format("{} has uncommitted changes", place);
    case Kind::IgnoredFile: return fmt::format("{} holds the ignored file {}, which no commit keeps", place, work.detail);
    case Kind::UntrackedEntry: return fmt::format("{} holds {}, which git does not track", place, work.detail);
    case Kind::Operation: return fmt::format("{} is in the middle of {}", place, work.detail);
    case Kind::Stash: return fmt::format("{} holds a stash", place);
    case Kind::Repository:
      return fmt::format("{} is a repository of its own holding {} commit(s) none of its remotes holds", place,
                         work.commits);
    case Kind::LockedWorktree:
      return fmt::format("{} is a worktree git keeps locked though its directory is not there", place);
    case Kind::HiddenEdit:
      return fmt::format("{} holds an edit to {}, which git is told not to look at (skip-worktree or assume-unchanged)",
                         place, work.detail);
    case Kind::MovedWorktree:
      return fmt::format("{} is a worktree git keeps though its directory is not there; moved by hand, `git worktree "
                         "repair` finds it again",
                         place);
    case Kind::Mount:
      return fmt::format("{} is on another filesystem mounted there, and no removal reaches into one", place);
    case Kind::LargeFile:
      return fmt::format("{} holds {} large-file object(s) (the first {}) that no large-file store it borrows from "
                         "holds, and the origin's large-file store cannot be asked offline",
                         place, work.commits, work.detail);
    case Kind::Borrower:
      return fmt::format("{} borrows the objects of {} (its objects/info/alternates names them), and removing them would "
                         "leave it broken; a clone korvel keeps is not to be lent",
                         work.detail, place);
    case Kind::LentWorktree:
      return fmt::format("{}, a worktree added by hand from {}, lies outside it: removing {} would leave that worktree "
                         "without its repository",
                         place, work.detail, work.detail);
    case Kind::WorktreeRefs: {
      std::vector<std::string> refs;
      for (const auto& h : work.holders) refs.push_back(h.ref);
      return fmt::format("{} keeps {} for itself, which removing it deletes, and {} commit(s) only {} to",
                         place, text::list_at_most_ten(refs), work.commits,
                         refs.size() == 1 ? "that ref leads" : "those refs lead");
    }
    case Kind::Reflog:
      return fmt::format("{} holds {} commit(s) that only its reflogs lead to (the newest {}) and that neither the "
                         "origin, the base nor the retired tip carries",
                         place, work.commits, work.detail);
    case Kind::Commits: {
      std::vector<std::string> names;
      for (const auto& h : work.holders) names.push_back(holder_text(h));
      const std::string on = names.empty() ? std::string() : " on " + text::list_at_most_ten(names);
      return fmt::format("{} holds {} commit(s){} that neither the origin, the base nor the retired tip carries", place,
                         work.commits, on);
    }
  }
  return work.detail;
}

std::string place_work_text(const LeftoverWork& work, const PlaceWording& wording) {
  const std::string where = fmt::format("its {} at {}", same_components(work.place, wording.clone) ? "clone" : "worktree",
                                        shown(work.place));
  auto loss = [&](std::string_view pronoun) {
    return wording.loss.empty() ? std::string() : fmt::format(fmt::runtime(wording.loss), pronoun);
  };
  switch (work.kind) {
    case Kind::Unanswered: return work.detail;
    case Kind::Changes: return where + " holds uncommitted changes";
    case Kind::IgnoredFile: return fmt::format("{} holds the ignored file {}, which no commit keeps", where, work.detail);
    case Kind::UntrackedEntry: return fmt::format("{} holds {}, which git does not track", where, work.detail);
    case Kind::Operation: return fmt::format("{} is in the middle of {}", where, work.detail);
    case Kind::Stash:
      if (!same_components(work.place, wording.clone)) return leftover_work_text(work);
      return fmt::format("its clone holds stashed work that {}{}", wording.lacks, loss("it"));
    case Kind::HiddenEdit:
      return fmt::format("{} holds an edit to {}, which git is told not to look at (skip-worktree or assume-unchanged)",
                         where, work.detail);
    case Kind::MovedWorktree:
    case Kind::Mount:
    case Kind::Borrower:
    case Kind::LentWorktree:
    case Kind::WorktreeRefs: return leftover_work_text(work);
    case Kind::LargeFile:
      return fmt::format("{} holds {} large-file object(s) (the first {}) that {}{}", where, work.commits, work.detail,
                         wording.lacks, loss("them"));
    case Kind::Reflog:
      return fmt::format("{} holds {} commit(s) that only its reflogs lead to (the newest {}) and that {}{}", where,
                         work.commits, work.detail, wording.lacks, loss("them"));
    case Kind::Repository:
    case Kind::LockedWorktree: return leftover_work_text(work);
    case Kind::Commits: {
      // Commits made on a detached HEAD live in no branch the clone lists.
      if (!work.holders.empty() && work.holders.front().worktree && work.holders.front().ref == "HEAD")
        return fmt::format("its worktree at {} stands on commits that no branch carries and {}{}",
                           shown(*work.holders.front().worktree), wording.lacks, loss("them"));
      // A ref a worktree keeps for itself lives in no listing of the clone.
      if (!work.holders.empty() && work.holders.front().worktree) {
        std::vector<std::string> refs;
        for (const auto& h : work.holders)
          if (h.worktree == work.holders.front().worktree) refs.push_back(h.ref);
        return fmt::format("its worktree at {} keeps {} for itself — {} {}{}", shown(*work.holders.front().worktree),
                           text::list_at_most_ten(refs), refs.size() == 1 ? "a ref whose commits" : "refs whose commits",
                           wording.lacks, loss("them"));
      }
      std::vector<std::string> refs;
      for (const auto& h : work.holders) refs.push_back(h.ref);
      return fmt::format("its clone holds {} — {} {}{}", text::list_at_most_ten(refs),
                         refs.size() == 1 ? "a ref whose commits" : "refs whose commits", wording.lacks, loss("them"));
    }
  }
  return work.detail;
}

std::optional<std::string> clone_keep_reason(const fs::path& clone, const CloneScope& scope) {
  auto work = clone_leftover_work(clone, scope);
  if (!work) return std::nullopt;
  return leftover_work_text(*work);
}

std::optional<std::string> run_root_keep_reason(const fs::path& run_root, const std::vector<std::string>& safe,
                                                const std::vector<std::string>& given_up) {
  const fs::path clone = run_root / "clone";
  // Other repositories in the run root that the clone does not account for keep it.
  std::vector<fs::path> others;
  std::error_code ec;
  for (fs::directory_iterator it(run_root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    if (p.filename() != "clone" && is_repository(p)) others.push_back(p);
  }
  if (ec) return fmt::format("{} could not be listed: {}", shown(run_root), ec.message());
  if (!is_repository(clone)) {
    if (!others.empty()) return fmt::format("{} is a repository whose clone is gone", shown(others.front()));
    return std::nullopt;
  }

  auto worktrees = git::read_fresh([&] { return git::list_worktrees(clone); });
  if (!worktrees.ok())
    return fmt::format("the worktrees of {} could not be listed: {}", shown(clone), worktrees.error().fmt());
  for (const auto& other : others) {
    bool listed = false;
    for (const auto& w : *worktrees) listed = listed || same_components(w.path, other);
    if (!listed) return fmt::format("{} is a repository its clone does not list", shown(other));
  }
  // Repositories deeper in the run root, outside the clone and its worktrees (which the clone's
  // own examination walks).
  std::vector<fs::path> skip{clone};
  for (const auto& w : *worktrees) skip.push_back(w.path);
  if (auto why = repositories_work(run_root, skip)) return leftover_work_text(*why);
  CloneScope scope;
  scope.safe = safe;
  scope.given_up = given_up;
  return clone_keep_reason(clone, scope);
}

std::optional<std::string> slot_worktree_keep_reason(const fs::path& slot_dir, const std::vector<std::string>& safe,
                                                     const std::vector<std::string>& deleted) {
  const fs::path worktree = slot_dir / "worktree";
  // A missing worktree is for the return itself to report.
  if (!entry_exists(worktree)) return std::nullopt;
  if (auto why = foreign_worktree(slot_dir / "clone", worktree)) return why;
  // A slot's return cleans without -x: its ignored files stay with it.
  if (auto why = worktree_work(worktree, false, {})) return leftover_work_text(*why);
  // Cleaning and deleting never reach into another filesystem mounted in the tree.
  if (auto stop = place_repositories(worktree, {worktree / ".git"}, false).stop) return leftover_work_text(*stop);
  // Git's clean passes over a repository nested in the tree, but the paths the return deletes go
  // whole, with any repository inside them.
  for (const auto& entry : deleted) {
    const fs::path gone = worktree / fs::path(entry).lexically_normal();
    // A link is refused by the return itself, and is not followed here.
    std::error_code ec;
    if (!entry_exists(gone) || fs::is_symlink(fs::symlink_status(gone, ec))) continue;
    if (auto why = repositories_work(gone, {})) return leftover_work_text(*why);
  }
  CloneScope scope;
  scope.safe = safe;
  std::string failure;
  auto beyond = commits_beyond(worktree, {"HEAD"}, scope, failure);
  if (!beyond) return fmt::format("git could not count the commits {} stands on: {}", shown(worktree), failure);
  if (*beyond > 0)
    return fmt::format("{} stands on {} commit(s) that neither the origin, the base nor the retired tip carries",
                       shown(worktree), *beyond);
  return std::nullopt;
}

std::optional<LeftoverWork> worktree_activity(const fs::path& worktree) { return worktree_work(worktree, false, {}); }

std::optional<LeftoverWork> slot_activity(const fs::path& slot_dir) {
  if (auto why = worktree_activity(slot_dir / "worktree")) return why;
  const fs::path clone = slot_dir / "clone";
  if (!entry_exists(clone)) return std::nullopt;
  return operation_work(clone);
}

std::optional<LeftoverWork> worktree_reflog_work(const fs::path& worktree) {
  auto admin = git::own_git_dir(worktree);
  auto common = git::read_fresh([&] { return git::git_common_dir(worktree); });
  if (!admin.ok() || !common.ok())
    return unanswered(fmt::format("git could not name the git directory of {}", shown(worktree)));
  const fs::path& own = *admin;
  const fs::path git_dir = common->is_absolute() ? *common : worktree / *common;
  // The clone's own directory takes its reflogs with it only when the clone goes.
  if (same_components(own, git_dir)) return std::nullopt;
  // The refs the worktree keeps for itself go with it too.
  const KeptWorktree self{own, worktree};
  std::string unread;
  auto own_refs = own_refs_of(self, unread);
  if (!own_refs) return unreadable_own_refs(self, unread);
  const std::int64_t since = reflog_horizon(git_dir);
  std::set<std::string> lost;
  std::set<std::string> others;
  bool readable = read_reflogs(own / "logs", since, lost) && read_reflogs(git_dir / "logs", since, others);
  std::error_code ec;
  for (fs::directory_iterator it(git_dir / "worktrees", ec); readable && !ec && it != fs::directory_iterator();
       it.increment(ec))
    if (!same_components(it->path(), own)) readable = read_reflogs(it->path() / "logs", since, others);
  if (!readable)
    return unanswered(fmt::format("the reflogs of {} could not be read", shown(worktree)));
  // What stays behind reaches them too: every ref of the clone, and the reflogs that stay (when
  // too many to name, only the refs vouch, which keeps more rather than less). Counted in the
  // clone's own directory, where `--all` names no ref this worktree keeps for itself.
  auto kept_with = [&](std::size_t counted) {
    std::vector<std::string> kept{"--all"};
    if (counted + others.size() <= kReflogIdsOnCommandLine) kept.insert(kept.end(), others.begin(), others.end());
    return kept;
  };
  std::string failure;
  if (!own_refs->empty()) {
    std::set<std::string> held;
    for (const auto& ref : *own_refs) held.insert(ref.second);
    auto beyond = reflog_commits_beyond(git_dir, held, kept_with(held.size()), false, CloneScope{}, failure);
    if (!beyond)
      return unanswered(
          fmt::format("git could not count the commits the refs of {} hold: {}", shown(worktree), failure));
    if (!beyond->empty()) {
      LeftoverWork work = found(Kind::WorktreeRefs, worktree);
      // A ref holds commits beyond exactly when its own commit is among them.
      for (const auto& ref : *own_refs)
        if (std::find(beyond->begin(), beyond->end(), ref.second) != beyond->end())
          work.holders.push_back({ref.first, worktree});
      work.commits = beyond->size();
      return work;
    }
  }
  for (const auto& id : others) lost.erase(id);
  if (lost.empty()) return std::nullopt;
  if (lost.size() > kReflogIdsOnCommandLine)
    return unanswered(fmt::format("the reflogs of {} name too many commits to be counted", shown(worktree)));
  auto beyond = reflog_commits_beyond(git_dir, lost, kept_with(lost.size()), false, CloneScope{}, failure);
  if (!beyond)
    return unanswered(fmt::format("git could not count the commits the reflogs of {} hold: {}", shown(worktree), failure));
  if (beyond->empty() || reflog_commits_landed(worktree, *beyond, CloneScope{}, true)) return std::nullopt;
  return reflog_finding(worktree, *beyond);
}


std::optional<LeftoverWork> module_repositories_work(const fs::path& git_dir) { return modules_work(git_dir, git_dir); }

namespace {

// The git directories found in the working tree `tree` that are nothing but files it tracks, as
// its index and HEAD hold them (fixtures shaped like repositories, committed as files): their
// content goes nowhere with the tree. One status for all of them; any doubt keeps every one.
std::set<std::string> tracked_as_files(const fs::path& tree, const std::vector<FoundRepository>& found) {
  std::vector<std::string> paths;
  for (const auto& r : found) {
    if (r.tree) continue;
    const fs::path rel = r.top.lexically_relative(tree);
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") continue;
    paths.push_back(rel.generic_string());
  }
  if (paths.empty()) return {};
  // Anything status shows below one (untracked, ignored, changed, staged) is the tree's own work.
  auto status = git::read_fresh([&] { return git::status_porcelain_of_paths_checked(tree, paths); });
  if (!status.ok() || !status->out_valid || !status->read_problems.empty()) return {};
  std::set<std::string> held(paths.begin(), paths.end());
  const std::string& text = status->out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    std::string_view entry(text.data() + at, end - at);
    at = end + 1;
    if (entry.size() < 4) return {};
    entry.remove_prefix(3);
    std::erase_if(held, [&](const std::string& p) {
      return entry == p || (entry.size() > p.size() && entry.starts_with(p) && entry[p.size()] == '/') ||
             (p.size() > entry.size() && entry.ends_with('/') && p.starts_with(entry));
    });
  }
  // An edit git is told not to look at is not what the index holds.
  if (!held.empty()) {
    auto git_dir = dot_git_target(tree);
    if (!git_dir) return {};
    // Read once for all of them; each edit found gives up the one holding it, and the rest are read again.
    while (!held.empty()) {
      auto edited = git::hidden_index_edit(tree, *git_dir / "index", {held.begin(), held.end()});
      if (!edited.ok()) return {};
      if (!*edited) break;
      const std::string& path = **edited;
      const auto before = held.size();
      std::erase_if(held, [&](const std::string& p) {
        return path == p || (path.size() > p.size() && path.starts_with(p) && path[p.size()] == '/');
      });
      if (held.size() == before) return {};
    }
  }
  std::set<std::string> out;
  for (const auto& p : held) out.insert(plain_form(tree / p));
  return out;
}

}  // namespace

PlaceRepositories place_repositories(const fs::path& dir, const std::vector<fs::path>& skip, bool root_counts) {
  PlaceRepositories out;
  struct stat root;
  if (::lstat(dir.c_str(), &root) != 0) {
    if (errno != ENOENT)
      out.stop = unanswered(fmt::format("{} could not be looked at: {}", shown(dir), std::strerror(errno)));
    return out;
  }
  if (!S_ISDIR(root.st_mode)) return out;
  if (auto point = mount_below(dir)) {
    out.stop = found(Kind::Mount, *point);
    return out;
  }
  std::set<std::string> skipped;
  for (const auto& p : skip) skipped.insert(plain_form(p));
  std::vector<std::pair<fs::path, bool>> stack{{dir, true}};
  while (!stack.empty()) {
    auto [d, is_root] = std::move(stack.back());
    stack.pop_back();
    if (!is_root || root_counts) {
      if (entry_exists(d / ".git")) {
        auto git_dir = dot_git_target(d);
        if (!git_dir) {
          out.stop = unanswered(fmt::format("{} has a .git that leads to no git directory, so what it holds cannot be "
                                            "told",
                                            shown(d)));
          return out;
        }
        // Its own trees are walked when it is judged.
        out.repositories.push_back({d, *git_dir, true});
        continue;
      }
      // A git directory is walked on: its modules/ holds more of them, and a mount may lie below.
      if (is_git_directory(d)) out.repositories.push_back({d, d, false});
    }
    DIR* handle = ::opendir(d.c_str());
    if (handle == nullptr) {
      out.stop = unanswered(fmt::format("{} could not be looked into: {}", shown(d), std::strerror(errno)));
      return out;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> held(handle, ::closedir);
    while (const dirent* e = ::readdir(handle)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
      fs::path child = d / std::string(name);
      struct stat st;
      if (::lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      // No removal reaches into another filesystem mounted below the place.
      if (st.st_dev != root.st_dev) {
        out.stop = found(Kind::Mount, child);
        return out;
      }
      if (skipped.count(plain_form(child)) != 0) continue;
      stack.emplace_back(std::move(child), false);
    }
  }
  // A worktree whose git directory lies in a place not looked into (a clone's linked worktree) is
  // that place's to account for.
  std::vector<std::string> skipped_stores;
  for (const auto& p : skip) skipped_stores.push_back(plain_form(settled(p)) + "/");
  std::erase_if(out.repositories, [&](const FoundRepository& r) {
    const std::string store = plain_form(settled(r.git_dir));
    return r.tree && std::any_of(skipped_stores.begin(), skipped_stores.end(),
                                 [&](const std::string& s) { return store.starts_with(s); });
  });
  // A separate git directory found beside its working tree is judged with the tree.
  std::set<std::string> tree_dirs;
  for (const auto& r : out.repositories)
    if (r.tree) tree_dirs.insert(plain_form(settled(r.git_dir)));
  std::erase_if(out.repositories,
                [&](const FoundRepository& r) { return !r.tree && tree_dirs.count(plain_form(settled(r.top))) != 0; });
  // Walking a working tree, a git directory that is nothing but files the tree tracks, clean, is
  // the tree's committed content, judged with the tree.
  if (!root_counts && entry_exists(dir / ".git")) {
    const std::set<std::string> files = tracked_as_files(dir, out.repositories);
    if (!files.empty())
      std::erase_if(out.repositories, [&](const FoundRepository& r) { return !r.tree && files.count(plain_form(r.top)); });
  }
  return out;
}

std::optional<LeftoverWork> repositories_work(const fs::path& dir, const std::vector<fs::path>& skip) {
  return walk_place(dir, skip, true, true);
}

}  // namespace korvel::workspace
