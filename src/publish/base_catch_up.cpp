#include "publish/base_catch_up.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base_merge/base_merge.hpp"
#include "git/rebase_onto.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "publish/publication_utils.hpp"
#include "shell_words/shell_words.hpp"
#include "text/text.hpp"

namespace korvel::publish {

namespace {

Error conflict_error(const BaseCatchUp& request, const std::string& base, const git::RebaseConflict& conflict) {
  const std::string paths = text::list_at_most_ten(conflict.paths);
  const std::string land =
      shell_words::command_line({"korvel", "publish-branch", request.branch, "--repo", request.checkout.string()});
  if (!conflict.old_base) {
    return Error::SyncConflict(fmt::format(
        "{0} conflicts with {1} in {2} after {3} bounded attempts; the branch is retained. Resolve the conflict on it "
        "— merge {0} into {1} — and then land it with `{4}`",
        git::shown_ref_name(base), request.branch, paths, kCatchUpAttempts, land));
  }
  const std::string replay = shell_words::command_line(
      {"git", "rebase", "--onto", git::runnable_ref_name(request.worktree, base), *conflict.old_base, request.branch});
  return Error::SyncConflict(fmt::format(
      "{0} conflicts with {1} in {2} after {3} bounded attempts; the branch is retained. {0} already carries what {1} "
      "was stacked on, so only its own commits are replayed onto it. Resolve the conflict on it — replay it with "
      "`{4}` — and then land it with `{5}`",
      git::shown_ref_name(base), request.branch, paths, kCatchUpAttempts, replay, land));
}

}  // namespace

Result<void> catch_up_with_base(const BaseCatchUp& request, stream::EventStream& stream, const std::string& base,
                                const std::optional<std::string>& old_base) {
  if (!git::resolve_commit(request.clone, base)) return {};
  if (!old_base) {
    merge_path::BaseMergeRequest ask{request.worktree, base, request.change_base, request.branch, request.identity,
                                     request.hosts};
    KORVEL_TRY_ASSIGN(merge_path::BaseMergeDecision decision, merge_path::decide_base_merge(request.base_merge, ask));
    base_merge::record_base_merge_event(stream, request.branch, request.change_base, decision);
    if (decision.decision != merge_path::BaseMergeDecision::Decision::Merged) return {};
  }
  std::optional<git::RebaseConflict> last;
  const int attempts = std::max(request.attempts, 1);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    KORVEL_TRY_ASSIGN(std::optional<git::RebaseConflict> conflict, git::rebase_onto(request.worktree, base, request.branch, old_base));
    if (!conflict) return {};
    last = std::move(conflict);
    if (attempt < attempts && git::has_origin(request.clone)) KORVEL_TRY(git::fetch_origin_locked(request.clone));
  }
  record_sync_conflict(stream, request.branch, request.change_base, SyncConflict{last->paths, std::string()},
                       attempts > 1);
  return request.refusal ? request.refusal(base, *last) : conflict_error(request, base, *last);
}

}  // namespace korvel::publish
