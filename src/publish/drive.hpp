#pragma once
// The publication drive: the steps every policy shares (draft check, catching up with the host
// and origin, the base the branch is published against, bringing the branch onto it, nothing to
// publish, the subject and the boundary check), then the path of the publication's policy.

#include <optional>
#include <string>

#include "error/error.hpp"
#include "git/runner.hpp"
#include "publish/change_base.hpp"
#include "publish/outcome.hpp"
#include "publish/publishing_push.hpp"
#include "publish/request.hpp"
#include "stream/stream.hpp"
#include "subject/subject.hpp"

namespace korvel::publish {

struct DrivenPublication {
  PublicationOutcome outcome;
  ChangeBase change_base;  // the base the publication was made against
};

Result<DrivenPublication> drive_publication(const PublicationRequest& request, stream::EventStream& stream);

// The change-request path: push, then record an adopted change request or open or find one and
// follow it; a failure after the push reached origin says so.
Result<PublicationOutcome> push_and_open_change(const PublicationRequest& request, stream::EventStream& stream,
                                                const subject::Subject& subject, const git::EnvPairs& comparison_env,
                                                const std::optional<std::string>& expected_remote,
                                                const PushTarget& target = {});

// Whether the stream records the merge of the change request at `url`.
bool journal_names_merge(const stream::EventStream& stream, const std::string& url);

// The refusal of a draft reason under local-direct (valid reasons only).
Error local_direct_draft_refusal(const PublicationRequest& request, const host::DraftReason& reason);

}  // namespace korvel::publish
