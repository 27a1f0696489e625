#include "workspace/worktree_work.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "workspace/place_files.hpp"
#include "git/refs.hpp"
#include "platform/system.hpp"
#include "workspace/slot_return.hpp"

namespace korvel::workspace {

namespace fs = std::filesystem;
using place_files::first_line;

namespace {

// What a worktree git answers for holds that deleting it would lose, or nothing.
std::optional<std::string> answering_worktree_work(const fs::path& worktree, const fs::path& lender) {
  auto dirty = git::is_dirty(worktree);
  if (!dirty)
    return fmt::format("its worktree at {} could not be asked for uncommitted changes: {}", worktree.string(),
                       dirty.error().fmt());
  if (*dirty) return fmt::format("its worktree at {} holds uncommitted changes", worktree.string());
  // Commits made on a detached HEAD live in no branch the clone lists.
  if (has_loose_commits(worktree)) {
    auto head = git::head_commit(worktree);
    if (!head || !git::is_covered_by_refs(lender, *head))
      return fmt::format("its worktree at {} stands on commits that no branch carries and its lender {} would not "
                         "take, and removing the slot is what would make them unreachable",
                         worktree.string(), lender.string());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> worktree_keep_reason(const fs::path& worktree, const fs::path& lender) {
  auto type = platform::entry_type(worktree);
  if (type.error == ENOENT) return std::nullopt;
  if (type.error == 0 && git::is_work_tree(worktree)) return answering_worktree_work(worktree, lender);
  // An empty directory (a worktree whose adding was cut short) holds nothing to lose.
  std::error_code ec;
  if (type.error == 0 && type.kind == platform::EntryKind::Directory && fs::is_empty(worktree, ec) && !ec)
    return std::nullopt;
  return fmt::format("its worktree at {} is there but does not answer as a repository, so whether it holds "
                     "uncommitted changes cannot be told",
                     worktree.string());
}

NestedRepositories nested_repositories(const fs::path& worktree) {
  NestedRepositories out;
  PlaceRepositories inside = place_repositories(worktree, {worktree / ".git"}, false);
  out.stop = std::move(inside.stop);
  if (out.stop) return out;
  // A submodule's checkout keeps its store under the worktree's own git directory.
  std::string own;
  if (auto admin = git::own_git_dir(worktree); admin.ok()) {
    std::error_code ec;
    fs::path settled = fs::weakly_canonical(*admin, ec);
    own = (ec ? admin->lexically_normal() : settled).native();
  }
  for (const auto& r : inside.repositories) {
    std::error_code ec;
    fs::path settled = fs::weakly_canonical(r.git_dir, ec);
    const std::string dir = (ec ? r.git_dir.lexically_normal() : settled).native();
    if (r.tree && !own.empty() && dir.size() > own.size() && dir.starts_with(own) && dir[own.size()] == '/') continue;
    out.repositories.push_back(r.top);
  }
  return out;
}

namespace {

fs::path settled_path(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

std::optional<std::string> foreign_worktree(const fs::path& clone, const fs::path& worktree) {
  const fs::path dot = worktree / ".git";
  struct stat st;
  if (::lstat(dot.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode))
    return fmt::format("its worktree at {} is a repository of its own, not a worktree of its clone at {}",
                       worktree.string(), clone.string());
  auto line = first_line(dot);
  if (!S_ISREG(st.st_mode) || !line || !line->starts_with("gitdir:"))
    return fmt::format("its worktree at {} has a .git that leads to no git directory", worktree.string());
  std::string target = line->substr(7);
  while (!target.empty() && target.front() == ' ') target.erase(target.begin());
  fs::path admin(target);
  if (admin.is_relative()) admin = worktree / admin;
  admin = settled_path(admin);
  const fs::path kept = settled_path(clone / ".git" / "worktrees");
  // The clone keeps an admin directory for the worktree, and that directory names it back.
  auto back = first_line(admin / "gitdir");
  const bool linked = admin.parent_path() == kept && back &&
                      settled_path(fs::path(*back).is_relative() ? admin / *back : fs::path(*back)) == settled_path(dot);
  if (!linked)
    return fmt::format("its worktree at {} leads to the git directory {}, which its clone at {} does not keep for it",
                       worktree.string(), admin.string(), clone.string());
  return std::nullopt;
}

}  // namespace korvel::workspace
