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

// Why one worktree must stay: uncommitted changes or an operation in progress.
std::optional<std::string> worktree_reason(const fs::path& worktree) {
  const std::string shown = display_path(worktree);
  auto dirty = git::read_fresh([&] { return git::is_dirty(worktree); });
  if (!dirty.ok()) return fmt::format("git could not tell whether {} is clean: {}", shown, dirty.error().fmt());
  if (*dirty) return fmt::format("{} has uncommitted changes", shown);
  std::string failure;
  if (auto op = operation_in_progress(worktree, failure)) return fmt::format("{} is in the middle of {}", shown, *op);
  if (!failure.empty()) return fmt::format("git could not tell what {} is doing: {}", shown, failure);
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

std::optional<std::string> run_root_keep_reason(const fs::path& run_root, const std::vector<std::string>& safe) {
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
    for (const auto& w : *worktrees) listed = listed || same_place(w.path, other);
    if (!listed) return fmt::format("{} is a repository its clone does not list", display_path(other));
  }
  for (const auto& w : *worktrees) {
    // The clone itself is a no-checkout clone whose status reads every file deleted.
    if (same_place(w.path, clone)) continue;
    if (!entry_exists(w.path)) continue;
    if (auto why = worktree_reason(w.path)) return why;
  }
  std::string failure;
  if (auto op = operation_in_progress(clone, failure)) return fmt::format("{} is in the middle of {}", display_path(clone), *op);
  if (!failure.empty()) return fmt::format("git could not tell what {} is doing: {}", display_path(clone), failure);
  if (!git::stash_entries(clone).empty()) return fmt::format("{} holds a stash", display_path(clone));

  // Origin branches deleted since the last fetch must not vouch for anything.
  (void)git::fetch_origin_locked(clone);
  auto beyond = commits_beyond(clone, {"--all"}, safe, failure);
  if (!beyond) return fmt::format("git could not count the commits {} holds: {}", display_path(clone), failure);
  if (*beyond > 0)
    return fmt::format("{} holds {} commit(s) that neither the origin, the base nor the retired tip carries",
                       display_path(clone), *beyond);
  return std::nullopt;
}

std::optional<std::string> slot_keep_reason(const fs::path& slot_dir, const std::vector<std::string>& safe) {
  const fs::path worktree = slot_dir / "worktree";
  // A missing worktree is for the return itself to report.
  if (!entry_exists(worktree)) return std::nullopt;
  if (auto why = worktree_reason(worktree)) return why;
  std::string failure;
  auto beyond = commits_beyond(worktree, {"HEAD"}, safe, failure);
  if (!beyond) return fmt::format("git could not count the commits {} stands on: {}", display_path(worktree), failure);
  if (*beyond > 0)
    return fmt::format("{} stands on {} commit(s) that neither the origin, the base nor the retired tip carries",
                       display_path(worktree), *beyond);
  return std::nullopt;
}

}  // namespace korvel::retire
