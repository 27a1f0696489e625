#pragma once
// The push of a change-request publication: everything that can still stop it is settled before
// anything leaves the machine; the branch is pushed with a lease when the run knows what origin
// had; the push is kept as evidence; a refusal is explained; and the pushed commit is handed to
// the change-request stage. Past the push, every failure names what reached origin.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "host/draft_reason.hpp"
#include "host/remote_host.hpp"
#include "publish/change_base.hpp"
#include "publish/outcome.hpp"
#include "stream/stream.hpp"
#include "url/url.hpp"

namespace korvel::publish {

// What the push sets the branch to, and what the run knew of origin without leasing on it.
struct PushTarget {
  // The commit the publication checked; none: the branch's tip as git reads it.
  std::optional<std::string> commit;
  // A tip of the branch on origin the run knew of and would not lease on: a refusal to replace
  // what origin holds then reads as the branch having moved there.
  std::optional<std::string> unverified_remote;
  // The branch's tip before the publication moved it, where the run last shared origin's history.
  std::optional<std::string> own_tip;
};

// What the publishing push reads of the publication.
struct PublishingPush {
  std::string identity;  // the identity key
  std::string branch;
  std::filesystem::path worktree;
  std::optional<std::filesystem::path> run_root;
  ChangeBase change_base;
  std::filesystem::path checkout;  // the resolved repository's checkout, named in the land command
  std::optional<host::DraftReason> draft_reason;
  bool drafts_disabled = false;
  std::optional<url::Url> adopted;  // the draft a --defer-checks publication pushes into
  const host::HostFactory* hosts = nullptr;
  std::function<bool()> is_cancelled;  // the publication hook; none never cancels
  PushTarget target;
};

// The stages after the push, which the publish core hands in.
struct AfterPush {
  // Pushes into the adopted draft's record and answers without reading its checks; unset:
  // `push_into_adopted_draft`.
  std::function<Result<PublicationOutcome>(const url::Url& adopted)> into_adopted_draft;
  // Opens or finds the change request for the pushed commit and watches it. The publish core
  // always hands it in (it carries the title and the follow-up); unset answers not implemented.
  std::function<Result<PublicationOutcome>(const std::string& pushed)> open_and_record_change;
};

// Pushes the branch (with `lease` as the commit origin is expected to have, when given) and
// hands over; a stale lease is a sync conflict, any other refusal the merge path's failure.
Result<PublicationOutcome> push_publication(const PublishingPush& push, stream::EventStream& stream,
                                            const git::EnvPairs& env, const std::optional<std::string>& lease,
                                            const AfterPush& after);

struct LeaseState {
  enum class Kind { NotALeaseProblem, Gone, Moved } kind = Kind::NotALeaseProblem;
  std::string now;  // where origin has the branch now, when moved
  friend bool operator==(const LeaseState&, const LeaseState&) = default;
};

// Whether a rejection is the lease going stale: the branch was refused and origin no longer has it
// at the lease commit.
Result<LeaseState> stale_lease_state(const PublishingPush& push, const git::PushOutcome& answer,
                                     const std::string& lease, const git::EnvPairs& env);

// Every check-wait setting the later stages read, validated before anything is pushed.
Result<void> validate_check_wait_settings(bool drafts_disabled);

}  // namespace korvel::publish
