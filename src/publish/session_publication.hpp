#pragma once
// The core of `publish` for one session: the session's record, repository and policy, the
// refusals that leave no trace, the work left in the worktree committed, one publication
// driven, and what it changed written back to the session record. A failure inside the drive
// becomes a failed publication whose branch has been carried out of the session's clone.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "host/draft_reason.hpp"
#include "host/remote_host.hpp"
#include "publish/change_base.hpp"
#include "publish/request.hpp"
#include "records/config.hpp"
#include "records/json.hpp"
#include "url/url.hpp"
#include "workspace/session_record.hpp"

namespace korvel::publish {

struct PublishOptions {
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::vector<std::string>> term_scope;  // present and empty: the empty scope
  std::optional<url::Url> adopt;
  std::optional<host::DraftReason> draft_reason;
  bool defer_checks = false;
  std::optional<records::MergePolicy> policy;
  // Stages given in place of the program's own (tests).
  PublicationStages stages;
};

// Ten codes, in this order.
enum class PublicationFailureKind : std::uint8_t {
  GateFailed,
  InvalidInput,
  SyncConflict,
  NotImplemented,
  RequiredCheckFailed,
  ChecksUnsettled,
  PushRejected,
  PushedMergePathUnverified,
  HostPrerequisiteMissing,
  PublicationCancelled,
};
PublicationFailureKind failure_kind_of(ErrorKind kind);
ErrorKind error_kind_of(PublicationFailureKind kind);

struct PublicationFailed {
  PublicationFailureKind kind = PublicationFailureKind::InvalidInput;
  std::string text;  // the error's whole text, its kind's prefix included
  std::string branch;
  std::filesystem::path execution_checkout;
  bool carried = false;
  ErrorCause cause = ErrorCause::Unspecified;  // the cause of the error that failed it
};

struct SessionOutcome {
  enum class Kind { Merged, Opened, OpenedAsDraft, GreenDraft, PushedIntoDraft, MergeQueued, NothingToPublish, Failed };
  Kind kind = Kind::NothingToPublish;
  std::string location;  // where the publication reached
  std::optional<PublicationFailed> failure;
  // The submodules whose own uncommitted changes the publication could not carry.
  std::vector<std::string> left_out{};
};

struct PublishAnswer {
  SessionOutcome outcome;
  std::string token;
  std::string identity;
  records::MergePolicy mode = records::MergePolicy::ChangeOpen;
};

// A drive's outcome in the words of a publication's answer.
SessionOutcome session_outcome(const PublicationRequest& request, const PublicationOutcome& outcome);

// The narrowness rank of a policy: the more review before work lands, the higher.
int narrowness_rank(records::MergePolicy mode);
std::string_view policy_word(records::MergePolicy mode);

Result<PublishAnswer> publish_session(const std::string& token, const PublishOptions& options,
                                      const host::HostFactory& hosts, const PublicationHook& hook);

// The session's change base as a publication would use it.
Result<ChangeBase> session_base_state(const workspace::Record& record);

// Carries the branch from the work checkout into the execution checkout and builds the failed
// outcome.
PublicationFailed fail_publication(const std::string& branch, const branch_locate::PublicationCheckouts& checkouts,
                                   PublicationFailureKind kind, std::string text,
                                   ErrorCause cause = ErrorCause::Unspecified);

}  // namespace korvel::publish
