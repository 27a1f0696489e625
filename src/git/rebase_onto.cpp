#include "git/rebase_onto.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "git/merge.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"

namespace korvel::git {

namespace fs = std::filesystem;

namespace {

Result<std::optional<RebaseConflict>> merge_onto(const fs::path& worktree, const std::string& new_base,
                                                 const std::string& branch) {
  KORVEL_TRY_ASSIGN(auto stopped, git::merge_no_edit(worktree, new_base, fmt::format("Merge {} into {}", git::shown_ref_name(new_base), branch)));
  if (!stopped) return std::optional<RebaseConflict>{};
  // Only the merge is abandoned: no reset follows, so edits beside it survive; a merge that
  // cannot be abandoned is reported and left as it stopped.
  KORVEL_TRY(git::discard_merge_in_progress(worktree));
  return std::optional<RebaseConflict>(RebaseConflict{std::move(stopped->paths), std::nullopt});
}

Result<std::optional<RebaseConflict>> replay_onto(const fs::path& worktree, const std::string& new_base,
                                                  const std::string& old_base, const std::string& branch) {
  KORVEL_TRY(git::refuse_option_word(new_base, "revision"));
  KORVEL_TRY(git::refuse_option_word(old_base, "revision"));
  KORVEL_TRY(git::refuse_option_word(branch, "branch"));
  KORVEL_TRY_ASSIGN(git::GitOutput out, git::run_git({"rebase", "--onto", new_base, old_base, branch}, worktree));
  if (out.code == 0) return std::optional<RebaseConflict>{};
  KORVEL_TRY_ASSIGN(auto conflicts, git::conflicted_paths(worktree));
  KORVEL_TRY_ASSIGN(git::GitOutput abort, git::run_git({"rebase", "--abort"}, worktree));
  if (conflicts) {
    // A replay that is still stopped must not be answered as one that was backed out.
    if (abort.code != 0) {
      return Error::InvalidInput(fmt::format(
          "git rebase --onto {} {} {} stopped on conflicts in {}, and git rebase --abort could not abandon it: {}; the "
          "rebase is left stopped in {}",
          new_base, old_base, branch, fmt::join(conflicts->paths, ", "), git::failure_detail(abort),
          git::path_text(worktree)));
    }
    return std::optional<RebaseConflict>(RebaseConflict{std::move(conflicts->paths), old_base});
  }
  return Error::InvalidInput(
      fmt::format("git rebase --onto {} {} {} failed: {}", new_base, old_base, branch, git::failure_detail(out)));
}

}  // namespace

Result<std::optional<RebaseConflict>> rebase_onto(const fs::path& worktree, const std::string& new_base,
                                                  const std::string& branch, const std::optional<std::string>& old_base) {
  if (old_base) return replay_onto(worktree, new_base, *old_base, branch);
  return merge_onto(worktree, new_base, branch);
}

}  // namespace korvel::git
