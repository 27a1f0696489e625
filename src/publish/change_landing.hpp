#pragma once
// The merge part of a change-request publication, run while the repository's merge-queue
// ticket is held: waiting out a draft's checks, merging or arming the merge and watching it,
// and, once the host reports the change request merged, journaling the landing, recording it
// on the session's branch and fast-forwarding the publication checkout.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "branch_locate/publication_checkouts.hpp"
#include "error/error.hpp"
#include "publish/checks_watch.hpp"
#include "publish/outcome.hpp"
#include "records/config.hpp"
#include "stream/stream.hpp"
#include "trailers/trailers.hpp"

namespace korvel::publish {

struct LandingInput {
  bool draft = false;  // the change request is a draft this publication holds
  std::string identity;
  branch_locate::PublicationCheckouts checkouts;
  std::string branch;
  std::string base;
  trailers::TrailerKeys trailer_keys;
  records::MergePolicy policy = records::MergePolicy::ChangeOpen;
  bool record_without_worktree = false;
  std::string queue_key;  // "git:{common git directory}"
  std::int64_t queue_position = 0;
};

// The wait for the required checks of a draft or of a direct merge: whether the draft is to be
// lifted now.
using RequiredChecksWait = std::function<Result<bool>(ChecksWatch&, stream::EventStream&, bool draft)>;

// The watch's host and change request are the ones landed. An empty `wait` is the program's
// own required-check watch.
Result<PublicationOutcome> land_change_request(const LandingInput& input, ChecksWatch& watch,
                                               stream::EventStream& stream, const RequiredChecksWait& wait = {});

// "chore: record the landing of {branch}" with the landed-commit trailer naming `merge`.
std::string landing_message(const std::string& branch, const std::string& merge, const trailers::TrailerKeys& keys);

// Fetches origin under the fetch lock and fast-forwards the checkout to origin/{branch}; a
// checkout on another branch is only fetched into.
Result<void> fast_forward_checkout(const std::filesystem::path& checkout, const std::string& branch);
// The same for a commit this program pushed to origin's `branch` a moment ago and the checkout
// holds whole: its "origin/{branch}" is moved to `pushed` from what it named, and the checkout
// fast-forwarded to it, without a fetch; where its view of origin cannot be moved that way, as
// fast_forward_checkout.
Result<void> fast_forward_to_pushed(const std::filesystem::path& checkout, const std::string& branch,
                                    const std::string& pushed);

// After `branch` landed at `landed` on origin's `base`: what the checkout's fast-forward failed
// with, said as a warning beside the landing.
void hand_back_landing(const std::filesystem::path& checkout, const std::string& base, const std::string& branch,
                       const std::string& landed, const Result<void>& followed);

// The release baselines at a landing; a failure only warns.
void capture_release_baselines(const std::string& identity, const std::string& landed, stream::EventStream& stream);

}  // namespace korvel::publish
