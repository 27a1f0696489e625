#pragma once
// Small operations other publishing steps lean on: the early lift of a draft whose required
// checks never ran, the journal record of a sync conflict, whether an identity has a host this
// build implements, the error of a failure after the push reached origin, and a commit's time.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "publish/checks_watch.hpp"
#include "stream/stream.hpp"

namespace korvel::publish {

// The advice on workflows that skip drafts, shared by the early lift's warning and the re-run
// watch's refusal.
std::string_view draft_checks_advice();

// Lifts the draft through the host (its refusal is returned, nothing recorded), records
// draft-lifted and draft-lifted-early, and warns when the rules ask for it.
Result<void> record_early_lift(ChecksWatch& watch, stream::EventStream& stream, const std::vector<std::string>& not_run,
                               std::chrono::duration<double> grace);

struct SyncConflict {
  std::vector<std::string> paths;
  std::string hunks;
};
// Records sync-conflict with the hunks kept as a "diff" artifact; never fails.
void record_sync_conflict(stream::EventStream& stream, const std::string& branch, const std::string& base,
                          const SyncConflict& conflict, bool persisted);

// "owner/name" of a GitHub identity; another three-part host is not implemented; anything
// else is not a hosted repository.
Result<std::string> remote_host_for_identity(const std::string& identity);
// The refusal of a change request for an identity on no host, and the way to its only policy.
Error local_identity_refusal(const std::string& identity);
std::string local_direct_way(const std::string& identity);

// A failure after the publishing push reached origin: the kinds that already say what became
// of the publication pass unchanged; every other becomes pushed, merge path unverified. `landed`:
// the base already carries the landing (a local landing whose clean-up failed).
Error merge_path_unread_error(const std::string& branch, const std::string& publication_checkout,
                              const std::optional<std::string>& pushed, const Error& error, bool landed = false);

using Moment = std::chrono::sys_time<std::chrono::milliseconds>;
// An RFC 3339 date and time ("Z" or an offset, any fraction), cut to whole milliseconds.
std::optional<Moment> parse_moment(std::string_view text);
// The reader's date text read as a moment; an error, no answer or an unreadable text is none.
std::optional<Moment> commit_time_millis(const std::function<Result<std::optional<std::string>>()>& reader);

}  // namespace korvel::publish
