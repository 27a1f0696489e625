#pragma once
// The release answers of one identity: probing a target, baselines at a landing, late
// landings, acknowledgements by people, observations and the release status of a landing.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "registry/document.hpp"
#include "release/release_answers.hpp"
#include "release/release_record.hpp"
#include "release/work_status_source.hpp"
#include "stream/stream.hpp"

namespace korvel::release {

// Never fails: trouble becomes a not-answered answer. Records a release-probed event.
ReleaseAnswer probe_target(const ReleaseTargets& targets, const std::string& name, const TargetKind& probe,
                           stream::EventStream& events);
// The label every reason of the probe begins with.
std::string probe_label(const TargetKind& probe);

Result<void> capture_baselines(const ReleaseTargets& targets, const std::string& landing,
                               const std::optional<std::string>& reason, stream::EventStream& events);
Result<void> store_baselines(const std::string& identity, const std::string& target, const std::string& landing,
                             StoredBaseline baseline);

struct StatusReleased {
  std::string target, version;
  ReleaseStyle style = ReleaseStyle::Automated;
  ObservationKind source = ObservationKind::Probed;
};
struct StatusNotReleased {
  std::optional<std::string> at_landing;  // none: no release at landing
  std::string now;                        // empty: no release now
};
struct StatusAwaiting {
  std::string target, action, since;
};
struct StatusNotAnswered {
  std::string reason;
};
struct StatusNotLanded {};
using ReleaseStatus = std::variant<StatusReleased, StatusNotReleased, StatusAwaiting, StatusNotAnswered, StatusNotLanded>;

Result<void> record_observation(const std::string& identity, const ValidatedTarget& target, const std::string& landing,
                                const std::string& version, stream::EventStream& events);
Result<ReleaseStatus> status_lines(const std::string& identity, const ValidatedTarget& target, const std::string& landing,
                                   std::string version, stream::EventStream& events);
Result<std::optional<std::string>> recorded_latest(const std::string& identity, const std::string& target);

// The late-landing reconcile: never fails, prints its own warnings; true when the landing was
// recorded in a journal stream.
struct JournalRequest {
  std::optional<std::string> session_token;   // with session_identity
  std::optional<std::string> session_identity;
  std::optional<std::string> named_stream;
};
struct LateLanding {
  std::optional<std::string> landed_at;
  std::string commit;
  std::optional<std::string> head;
};
bool reconcile_publication_checkout(const registry::Registry& registry, const ReleaseTargets& targets,
                                    const std::string& branch, const std::optional<JournalRequest>& journal,
                                    const LateLanding& landing, const std::string& change_url,
                                    stream::EventStream& caller);
Result<ReleaseStatus> landing_wait_since(const std::string& identity, const ValidatedTarget& target,
                                         const std::string& landing, const WorkStatus& work);

enum class AcknowledgementOutcome { Recorded, Superseded, Unchanged };
struct ReleaseAcknowledgement {
  std::string identity, target, landing_commit, version, recorded_at, actor;
  std::vector<SupersededRelease> superseded;
  AcknowledgementOutcome outcome = AcknowledgementOutcome::Recorded;
  std::optional<std::string> replaced;
};
ReleaseAcknowledgement acknowledgement_result(const std::string& identity, const std::string& target,
                                              const std::string& landing, const StoredAcknowledgement& stored);
Result<ReleaseAcknowledgement> store_acknowledgement(const std::string& identity, const std::string& target,
                                                     const std::string& landing, const std::string& version,
                                                     const std::string& actor, const std::string& reference,
                                                     bool supersede);
Result<ReleaseAcknowledgement> acknowledge_release(const std::string& reference, const std::string& target,
                                                   const std::string& version, bool supersede);
// The actor from KORVEL_ACTOR, USER or LOGNAME, or "unknown"; a bad KORVEL_ACTOR is refused.
Result<std::string> resolve_actor();

// The whole `release status` decision; `hosts` may be null.
Result<ReleaseStatus> release_status_of(const std::string& reference, const std::optional<std::string>& target,
                                        const host::HostFactory* hosts);

}  // namespace korvel::release
