#pragma once
// The fetch that refreshes a session's execution checkout before the session is placed, and the
// check at close of a run clone that git can no longer read.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "stream/stream.hpp"
#include "workspace/session_record.hpp"

namespace korvel::workspace {

// `git fetch origin --prune` under the fetch lock when there is an origin (recorded as a fetch
// event), then object retention pinned in every case, since run clones share its objects.
Result<void> fetch_for_session(const std::filesystem::path& execution_checkout, stream::EventStream& stream);

struct UnreadableClone {
  std::string merge_commit;  // the newest recorded merge of the session's branch
  std::string failure;       // why git could not read the clone
  friend bool operator==(const UnreadableClone&, const UnreadableClone&) = default;
};

// The merge commit of the newest recorded merge of a session's branch (its identity, branch and
// token) in this host's event streams; nothing when none is recorded or the streams cannot be read.
using LatestRecordedMerge = std::function<std::optional<std::string>(const Record&)>;

// Until the status fold reads the streams, no merge is known: an unreadable clone is never
// taken as landed, so close keeps refusing it.
LatestRecordedMerge no_recorded_merges();

// Nothing when `git rev-list --objects --no-walk --all` reads the clone, or when no merge of
// the branch is on record. Never fails.
std::optional<UnreadableClone> unreadable_run_clone(const Record& record,
                                                    const LatestRecordedMerge& latest_merge = no_recorded_merges());

}  // namespace korvel::workspace
