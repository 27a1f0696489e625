#include "workspace/slot_return.hpp"

#include <fmt/format.h>

#include <system_error>

#include "git/merge.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "text/quote.hpp"
#include "workspace/start_point.hpp"
#include "workspaces/workspace_settings.hpp"
#include "git/read_cache.hpp"
#include "git/verbs.hpp"

namespace korvel::workspace {

namespace fs = std::filesystem;

namespace {

Error through_link(const std::string& entry, const fs::path& link, const fs::path& worktree) {
  return Error::InvalidInput(fmt::format(
      "the delete entry {} of the workspaces file passes through {}, which is a symbolic link, so deleting it could "
      "reach outside the slot worktree at {}; it was not deleted. Name the path the link points at, inside the "
      "worktree, or remove the entry",
      text::quoted(entry), git::path_text(link), git::path_text(worktree)));
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_symlink(st);
}

Result<void> delete_entry(const fs::path& worktree, const std::string& entry) {
  // The reader of the workspaces file refuses these already; a caller that did not read it
  // must not reach outside the worktree either.
  if (auto fault = workspaces::delete_entry_fault(entry)) {
    return Error::InvalidInput(fmt::format("the delete entry {} of the workspaces file {}, so nothing was deleted for "
                                           "it in the slot worktree at {}; a delete entry is a relative path inside "
                                           "the worktree",
                                           text::quoted(entry), *fault, git::path_text(worktree)));
  }
  fs::path partial = worktree;
  for (const auto& component : fs::path(entry).relative_path()) {
    if (component.empty() || component == ".") continue;
    partial /= component;
    if (is_link(partial)) return through_link(entry, partial, worktree);
  }
  std::error_code ec;
  auto st = fs::symlink_status(partial, ec);
  if (ec || !fs::exists(st)) return ok();
  if (fs::is_directory(st)) fs::remove_all(partial, ec);  // does not follow links inside
  else fs::remove(partial, ec);
  git::forget_thread_answers();
  if (ec) return error::io_error("delete", git::path_text(partial), ec);
  return ok();
}

}  // namespace

bool leads_to_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

Result<void> return_slot_worktree(const fs::path& worktree, const std::string& start_point,
                                  const std::vector<std::string>& delete_entries) {
  if (!git::is_work_tree(worktree)) {
    return Error::InvalidInput(fmt::format(
        "the slot worktree at {} is not a repository, so it cannot be returned; the next session to take the slot "
        "recreates it",
        git::path_text(worktree)));
  }
  // A merge that cannot be abandoned stops the return before anything is reset.
  KORVEL_TRY(git::discard_merge_in_progress(worktree));
  KORVEL_TRY(git::checkout_detach_checked(worktree));
  KORVEL_TRY(git::reset_hard(worktree, start_point));
  KORVEL_TRY(git::clean_untracked_checked(worktree));
  for (const auto& entry : delete_entries) KORVEL_TRY(delete_entry(worktree, entry));
  return ok();
}

Result<void> return_session_slot(const Record& record, const std::vector<std::string>& delete_entries,
                                 const std::optional<std::string>& carried_tip) {
  KORVEL_TRY(return_slot_worktree(record.worktree, start_point(record.clone, record.base), delete_entries));
  if (carried_tip) (void)git::delete_ref_at(record.clone, "refs/heads/" + record.branch, *carried_tip);
  return ok();
}

void undo_slot_branch(const fs::path& clone, const fs::path& worktree, const std::string& branch,
                      const std::string& base, const fs::path& execution_checkout) {
  (void)return_slot_worktree(worktree, start_point(clone, base), {});
  auto tip = git::resolve_commit(clone, "refs/heads/" + branch);
  if (tip && git::is_covered_by_refs(execution_checkout, *tip)) (void)git::delete_ref_at(clone, "refs/heads/" + branch, *tip);
}

}  // namespace korvel::workspace
