#pragma once
// Preserving what a session left uncommitted, and the refusal that guards every writer against
// a half-finished merge.

#include <filesystem>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "stream/stream.hpp"
#include "trailers/trailers.hpp"
#include "workspace/session_record.hpp"

namespace korvel::workspace {

struct PreservedSessionWork {
  std::string branch;
  std::string base;
  std::optional<std::string> change_base;
  bool carries_incomplete_step = false;
  // The commit made here, none when the worktree held nothing to commit.
  std::optional<std::string> commit;
  friend bool operator==(const PreservedSessionWork&, const PreservedSessionWork&) = default;
};

// Commits what the worktree holds uncommitted (marked an incomplete step when asked), records
// it on the session's stream, and carries the branch from the clone into the execution
// checkout. Refuses an unfinished merge before anything is written.
Result<PreservedSessionWork> preserve_session_work(const workspace::Record& record, stream::EventStream& stream,
                                            bool incomplete);

// Says on standard error what `commit`, made of the worktree's uncommitted work, holds: nobody
// asked for that commit, so nothing is kept unseen.
void say_committed(const workspace::Record& record, const std::string& commit, bool incomplete);

// Fails with a sync conflict when the worktree holds a merge in progress; the way out completes
// the refusal's last sentence ("then {way out}"). A path that is no directory passes.
Result<void> refuse_unfinished_merge(const std::filesystem::path& worktree, const std::string& branch,
                                     const std::string& way_out);

// Fails when the worktree has another branch than the session's checked out (the session's
// renamed with `git branch -m`, or another switched to): what the session publishes is its own
// branch. The way out completes the refusal's last sentence. A worktree on a detached HEAD, or
// no directory, passes.
Result<void> refuse_other_branch(const workspace::Record& record, const std::string& way_out);

// A merge of the origin's `base` into the worktree's branch that stopped before its commit, as a
// publication killed in its catch-up leaves it: MERGE_HEAD is a commit the origin's base holds,
// nothing is unmerged, and the index and tracked files hold exactly the merge git makes. Its
// commit message when it is one; none for no merge or anyone else's.
Result<std::optional<std::string>> stopped_base_merge(const std::filesystem::path& worktree, const std::string& branch,
                                                      const std::string& base);
// Commits such a merge, which is what its catch-up would have done; true when there was one.
Result<bool> conclude_stopped_base_merge(const std::filesystem::path& worktree, const std::string& branch,
                                         const std::string& base);

// The trailer keys of the rules file's prefix, else of the default one.
Result<trailers::TrailerKeys> trailer_keys_from_rules();

}  // namespace korvel::workspace
