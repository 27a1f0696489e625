#pragma once
// What follows once a publication's change request is open on the host: recording it, settling
// how a draft is treated, then watching its required checks (change-open) or taking the
// repository's merge-queue ticket and arming its merge (change-auto, change-direct).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "host/draft_reason.hpp"
#include "host/remote_host.hpp"
#include "merge_queue/merge_queue.hpp"
#include "publish/change_landing.hpp"
#include "publish/change_opening.hpp"
#include "publish/outcome.hpp"
#include "publish/watch_context.hpp"
#include "records/config.hpp"
#include "stream/stream.hpp"

namespace korvel::publish {

// What the watch reads of the publication.
struct ChangeWatchRequest {
  records::MergePolicy mode = records::MergePolicy::ChangeOpen;  // the effective mode, after any override
  records::Approvals approvals = records::Approvals::Required;
  bool drafts_disabled = false;
  std::optional<host::DraftReason> draft_reason;
  WatchPublication watch;                // the checks wait, the early-lift warning, the hook
  std::filesystem::path checkout;        // the resolved repository's checkout; its common git directory names the queue
  LandingInput landing;                  // what merge arming needs; its queue and draft fields are filled here
  WatchClock clock;
};

// Runs once the change request is open: `found_open` tells a change request found already open
// from one this run opened; `author` is the login the host reports for the caller.
Result<PublicationOutcome> watch_change_request(const ChangeWatchRequest& request, stream::EventStream& stream,
                                                host::RemoteHost& host, const std::string& author,
                                                const host::ChangeRequest& change, bool found_open,
                                                const std::string& pushed);

// The follow-up `open_or_find_change` hands the change request to: this watch, with the author
// asked of the host. It refers to `request` and `stream`, which must outlive it.
FollowChange follow_change_with_watch(const ChangeWatchRequest& request, stream::EventStream& stream);

// Claims the merge-queue ticket of the checkout's repository ("git:{common git directory}") and
// records lock-wait and lock-acquired.
Result<merge_queue::QueueTicket> claim_merge_queue(const std::filesystem::path& checkout,
                                                   const std::function<bool()>& cancelled,
                                                   stream::EventStream& stream);

// "change request open at {url}" and its two draft forms.
std::string change_outcome_text(const ChangeOpened& opened);

}  // namespace korvel::publish
