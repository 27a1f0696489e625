#pragma once
// Taking an existing session up again: `session adopt` re-attaches the calling process to a
// session by its token, and an open finds the one open session already working on its branch.
// Also the bookkeeping of an open that continues a branch earlier sessions worked on.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "locks/locks.hpp"
#include "registry/document.hpp"
#include "stream/stream.hpp"
#include "workspace/session_record.hpp"

namespace korvel::workspace {

struct AdoptedSession {
  stream::EventStream stream;
  Record record;  // as the claim stored it
  // The commit that kept the worktree's uncommitted work, when there was any.
  std::optional<std::string> preserved;
};

// Recreates a missing worktree, keeps uncommitted work as a commit, refuses an unfinished merge
// unless told to tolerate it, and claims the record for this process. Holds the session's run
// lock shared throughout, so nobody removes or resets the run root meanwhile.
Result<AdoptedSession> adopt_session(std::string_view token, bool tolerate_unfinished_merge);

// The one open session to take up again, with its run lock held shared until the resume has
// taken its own.
struct SessionToResume {
  Record record;
  locks::LockGuard run_lock;
};

// Nothing without a branch, unless exactly one open record of this identity, branch, base and
// execution checkout has its run root and clone on disk and its run lock free.
Result<std::optional<SessionToResume>> find_session_to_continue(std::string_view identity,
                                                                 const std::optional<std::string>& branch,
                                                                 std::string_view base,
                                                                 const std::filesystem::path& execution_checkout);

// Links every earlier record of the new record's identity and branch that names no retry yet to
// the new session. Only a listing failure is an error; a record that cannot be marked is a
// warning on standard error.
Result<void> mark_continued_sessions(const Record& record);

}  // namespace korvel::workspace
