#include "retire/leftover_work.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <system_error>
#include <utility>

#include "git/history.hpp"
#include "git/merge.hpp"
#include "git/read_cache.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "git/text.hpp"
#include "git/worktrees.hpp"
#include "retire/census.hpp"

namespace korvel::retire {

namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A repository git would open here: a `.git` entry, or the files of a bare one.
bool is_repository(const fs::path& dir) {
  return entry_exists(dir / ".git") || (entry_exists(dir / "HEAD") && entry_exists(dir / "objects"));
}

// The revisions after --not: every origin branch and the safe commits the repository has.
std::vector<std::string> not_list(const fs::path& dir, const std::vector<std::string>& safe) {
  std::vector<std::string> out{"--not", "--remotes=origin"};
  for (const auto& s : safe)
    if (!s.empty() && !git::looks_like_option(s) && git::object_exists(git::RepoPair(dir), s + "^{commit}"))
      out.push_back(s);
  return out;
}

// How many commits of `positive` nothing safe carries; none when git cannot say.
std::optional<std::uint64_t> commits_beyond(const fs::path& dir, std::vector<std::string> positive,
                                            const std::vector<std::string>& safe, std::string& failure) {
  std::vector<std::string> args{"rev-list", "--count"};
  args.insert(args.end(), positive.begin(), positive.end());
  for (auto& s : not_list(dir, safe)) args.push_back(std::move(s));
  args.push_back("--");
  auto out = git::read_fresh([&] { return git::run_git_checked(args, dir); });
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
std::optional<std::string> files_reason(const fs::path& tree, bool ignored, const std::vector<std::string>& given_up) {
  const std::string shown = display_path(tree);
  // Asking writes nothing: a refreshed index would make the place look freshly written.
  std::vector<std::string> args{"--no-optional-locks", "status", "--porcelain=v1", "-z", "--untracked-files=all"};
  if (ignored) args.push_back("--ignored");
  auto out = git::read_fresh([&] { return git::run_git_checked(args, tree); });
  if (!out.ok()) return fmt::format("git could not tell whether {} is clean: {}", shown, out.error().fmt());
  if (!out->out_valid || !out->read_problems.empty())
    return fmt::format("git could not tell whether {} is clean: its status could not be read as text", shown);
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
    return fmt::format("{} has uncommitted changes", shown);
  }
  if (kept_ignored) return fmt::format("{} holds the ignored file {}, which no commit keeps", shown, *kept_ignored);
  return std::nullopt;
}

// Why one worktree must stay: uncommitted changes (ignored files too, when asked) or an
// operation in progress.
std::optional<std::string> worktree_reason(const fs::path& worktree, bool ignored,
                                           const std::vector<std::string>& given_up) {
  if (auto why = files_reason(worktree, ignored, given_up)) return why;
  const std::string shown = display_path(worktree);
  std::string failure;
  if (auto op = operation_in_progress(worktree, failure)) return fmt::format("{} is in the middle of {}", shown, *op);
  if (!failure.empty()) return fmt::format("git could not tell what {} is doing: {}", shown, failure);
  return std::nullopt;
}

// The clone's own directory. Cut without a checkout it has no index and holds nothing but its git
// directory; once something was checked out there it is a working tree like any other.
std::optional<std::string> own_tree_reason(const fs::path& clone, const std::vector<std::string>& given_up) {
  auto index = git::read_fresh([&] { return git::git_path(clone, "index"); });
  if (!index.ok()) return fmt::format("git could not tell whether {} is clean: {}", display_path(clone), index.error().fmt());
  if (entry_exists(*index)) return worktree_reason(clone, true, given_up);
  std::error_code ec;
  for (fs::directory_iterator it(clone, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename() != ".git")
      return fmt::format("{} holds {}, which git does not track", display_path(clone), display_path(it->path()));
  if (ec) return fmt::format("{} could not be listed: {}", display_path(clone), ec.message());
  std::string failure;
  if (auto op = operation_in_progress(clone, failure)) return fmt::format("{} is in the middle of {}", display_path(clone), *op);
  if (!failure.empty()) return fmt::format("git could not tell what {} is doing: {}", display_path(clone), failure);
  return std::nullopt;
}

// The refs a clone holds (local branches left out when asked), one revision each.
std::optional<std::vector<std::string>> refs_of(const fs::path& clone, bool without_branches, std::string& failure) {
  auto out = git::read_fresh([&] { return git::run_git_checked({"for-each-ref", "--format=%(objectname) %(refname)"}, clone); });
  if (!out.ok()) {
    failure = out.error().fmt();
    return std::nullopt;
  }
  std::vector<std::string> revisions;
  std::size_t at = 0;
  const std::string& text = out->out;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view name = line.substr(space + 1);
    if (name.starts_with("refs/remotes/origin/")) continue;
    if (without_branches && name.starts_with("refs/heads/")) continue;
    revisions.emplace_back(line.substr(0, space));
  }
  return revisions;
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

std::optional<std::string> clone_keep_reason(const fs::path& clone, const CloneScope& scope) {
  auto worktrees = git::read_fresh([&] { return git::list_worktrees(clone); });
  if (!worktrees.ok())
    return fmt::format("the worktrees of {} could not be listed: {}", display_path(clone), worktrees.error().fmt());
  // Every worktree HEAD counts; one on a branch the caller judges itself is that branch's.
  std::vector<std::string> positive;
  for (const auto& w : *worktrees) {
    if (same_components(w.path, clone)) {
      if (auto why = own_tree_reason(clone, scope.given_up)) return why;
    } else {
      if (!entry_exists(w.path)) continue;
      if (auto why = worktree_reason(w.path, true, scope.given_up)) return why;
    }
    if (scope.branches_judged_elsewhere && w.branch) continue;
    auto head = git::read_fresh([&] { return git::run_git({"rev-parse", "--verify", "-q", "HEAD^{commit}"}, w.path); });
    if (!head.ok()) return fmt::format("git could not read the HEAD of {}: {}", display_path(w.path), head.error().fmt());
    if (head->code == 0) positive.emplace_back(git::trim_view(head->out));
  }
  if (!git::stash_entries(clone).empty()) return fmt::format("{} holds a stash", display_path(clone));

  // Origin branches deleted since the last fetch must not vouch for anything.
  if (scope.fetch) (void)git::fetch_origin_locked(clone);
  std::string failure;
  auto refs = refs_of(clone, scope.branches_judged_elsewhere, failure);
  if (!refs) return fmt::format("git could not list the refs of {}: {}", display_path(clone), failure);
  positive.insert(positive.end(), refs->begin(), refs->end());
  if (positive.empty()) return std::nullopt;
  auto beyond = commits_beyond(clone, positive, scope.safe, failure);
  if (!beyond) return fmt::format("git could not count the commits {} holds: {}", display_path(clone), failure);
  if (*beyond > 0)
    return fmt::format("{} holds {} commit(s) that neither the origin, the base nor the retired tip carries",
                       display_path(clone), *beyond);
  return std::nullopt;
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
  if (ec) return fmt::format("{} could not be listed: {}", display_path(run_root), ec.message());
  if (!is_repository(clone)) {
    if (!others.empty()) return fmt::format("{} is a repository whose clone is gone", display_path(others.front()));
    return std::nullopt;
  }

  auto worktrees = git::read_fresh([&] { return git::list_worktrees(clone); });
  if (!worktrees.ok())
    return fmt::format("the worktrees of {} could not be listed: {}", display_path(clone), worktrees.error().fmt());
  for (const auto& other : others) {
    bool listed = false;
    for (const auto& w : *worktrees) listed = listed || same_components(w.path, other);
    if (!listed) return fmt::format("{} is a repository its clone does not list", display_path(other));
  }
  return clone_keep_reason(clone, CloneScope{safe, false, given_up, true});
}

std::optional<std::string> slot_keep_reason(const fs::path& slot_dir, const std::vector<std::string>& safe) {
  const fs::path worktree = slot_dir / "worktree";
  // A missing worktree is for the return itself to report.
  if (!entry_exists(worktree)) return std::nullopt;
  // A slot's return cleans without -x: its ignored files stay with it.
  if (auto why = worktree_reason(worktree, false, {})) return why;
  std::string failure;
  auto beyond = commits_beyond(worktree, {"HEAD"}, safe, failure);
  if (!beyond) return fmt::format("git could not count the commits {} stands on: {}", display_path(worktree), failure);
  if (*beyond > 0)
    return fmt::format("{} stands on {} commit(s) that neither the origin, the base nor the retired tip carries",
                       display_path(worktree), *beyond);
  return std::nullopt;
}

}  // namespace korvel::retire
