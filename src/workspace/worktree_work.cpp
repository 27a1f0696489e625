#include "workspace/worktree_work.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "git/refs.hpp"
#include "platform/system.hpp"
#include "workspace/slot_return.hpp"

namespace korvel::workspace {

namespace fs = std::filesystem;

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

std::vector<fs::path> nested_repositories(const fs::path& worktree) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(worktree, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return found;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code st_ec;
    if (!it->is_directory(st_ec) || it->is_symlink(st_ec)) continue;
    if (it->path().filename() == ".git") {  // a repository's own store: nothing to look for in it
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat((it->path() / ".git").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      found.push_back(it->path());
      it.disable_recursion_pending();
    }
  }
  return found;
}

}  // namespace korvel::workspace
