#pragma once
// Merges, resets and commits in a checkout, and the handling of a merge stopped by conflicts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace korvel::git {

struct MergeConflicts {
  std::vector<std::string> paths;  // never empty
  std::string diff;
};

struct MergeInProgress {
  std::string merge_head;
  std::vector<std::string> paths;
};

Result<void> merge_ff_only(const std::filesystem::path& dir, const std::string& revision);
// None when merged; the conflicts (merge left stopped) otherwise.
Result<std::optional<MergeConflicts>> merge_no_edit(const std::filesystem::path& dir, const std::string& revision,
                                                    const std::string& message);
// As merge_no_edit, then abandons a conflicted merge; fails when the abort did not end it.
Result<std::optional<MergeConflicts>> merge_or_abort(const std::filesystem::path& dir, const std::string& revision,
                                                     const std::string& message);
// The new HEAD commit, or none when the squash left nothing staged.
Result<std::optional<std::string>> squash_merge_commit(const std::filesystem::path& dir, const std::string& revision,
                                                       const std::string& message);
// Merges made in the object store alone, nothing checked out: for a repository whose merges and
// commits run no hook and read no setting that could change what they make.
struct StoreMerge {
  std::string commit;                  // the result: a new merge commit, or ours or theirs itself
  std::vector<std::string> conflicts;  // the conflicted paths, sorted; commit is then empty
};
// What `git merge --no-edit -m {message} {theirs}` leaves as HEAD where HEAD is `ours`: ours when it
// already holds theirs, theirs when ours fast-forwards to it. `shown` names theirs in a failure.
Result<StoreMerge> merge_in_store(const std::filesystem::path& repo, const std::string& ours, const std::string& theirs,
                                  const std::string& shown, const std::string& message);
// What `git merge --squash {revision}` and then `git commit -m {message}` make on top of `base`:
// the new commit, or none when the squash changes nothing.
Result<std::optional<std::string>> squash_in_store(const std::filesystem::path& repo, const std::string& base,
                                                   const std::string& revision, const std::string& message);
// Whether merge_in_store and squash_in_store make what git merge and git commit would make in a
// worktree of `repo` at each of `revisions`: no hook that a checkout, a merge or a commit runs would
// run there (the checkout's, or a tracked ".githooks" a revision carries), and no setting (merge.ff, merge.log, commit.cleanup, signing,
// rerere, a merge driver) changes what the two make.
Result<bool> merges_in_store_allowed(const std::filesystem::path& repo, const std::vector<std::string>& revisions);
// A commit message as git commit -m and git merge -m keep it: trailing white space off every line,
// blank lines at either end dropped, runs of blank lines made one, ending in a newline.
std::string whitespace_cleaned(std::string_view message);

Result<std::string> commit_allow_empty(const std::filesystem::path& dir, const std::string& message);
Result<void> reset_hard(const std::filesystem::path& dir, const std::string& revision);
Result<std::optional<MergeConflicts>> conflicted_paths(const std::filesystem::path& dir);
Result<std::optional<MergeInProgress>> has_unresolved_conflicts(const std::filesystem::path& dir);

// What a merge in progress with nothing left unmerged holds, measured against the merge git makes
// of HEAD and its MERGE_HEAD.
enum class StagedMerge {
  Clean,     // exactly that merge, as git leaves one stopped before its commit: the two merge
             // without a conflict, the index holds the result and no tracked file differs from it
  Resolved,  // the two conflict, so what is staged is somebody's resolution
  Changed,   // the two merge without a conflict, but the index or a tracked file holds something else
};
Result<StagedMerge> staged_merge_state(const std::filesystem::path& dir, const std::string& merge_head);
// Abandons a stopped merge. Runs nothing unless a merge is in progress; when `merge --abort`
// does not end it, the failure is reported and nothing else touches the work tree.
Result<void> discard_merge_in_progress(const std::filesystem::path& dir);

// An operation a person is in the middle of in a worktree: only they may conclude or abandon it.
struct OperationInProgress {
  // "a merge", "a rebase", "a cherry-pick", "a revert", "a bisect", "applying patches (git am)"
  std::string what;
  std::vector<std::string> abort;  // the git arguments that abandon it
  friend bool operator==(const OperationInProgress&, const OperationInProgress&) = default;
};
// The operation the worktree at `dir` (its own state, a linked worktree's included) is in the
// middle of, or none. Asked afresh: the answer changes under the person's hands.
Result<std::optional<OperationInProgress>> operation_in_progress(const std::filesystem::path& dir);

}  // namespace korvel::git
