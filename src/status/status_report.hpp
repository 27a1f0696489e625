#pragma once
// The status report: everything this host knows about one piece of work, gathered from the
// registry and rules, the journal streams, git and the remote host. Building it writes nothing,
// except a merge the host reports that nothing had recorded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "host/remote_host.hpp"
#include "records/config.hpp"
#include "records/types.hpp"
#include "status/branch_records.hpp"
#include "status/host_state.hpp"
#include "status/landing_status.hpp"
#include "status/locate.hpp"
#include "status/reference_resolve.hpp"

namespace korvel::status {

inline constexpr std::uint32_t kStatusReportVersion = 12;

enum class PublicationState {
  Landed,
  Queued,
  Open,
  ClosedWithoutLanding,
  Published,
  LandedInPart,
  MaybeLanded,
  NothingToPublish,
  Unpublished
};
std::string_view publication_state_word(PublicationState state);

enum class Provenance { Complete, IncompleteUnattested, IncompleteAttested };
std::string_view provenance_word(Provenance provenance);

struct ReportRef {
  std::string given;
  ReferenceKind kind = ReferenceKind::Branch;
};

struct ReportIdentity {
  std::string key;
  std::filesystem::path publication_checkout;
  records::Approvals approvals = records::Approvals::Required;
};

struct ReportBranch {
  std::string name;
  std::string base;
  std::optional<std::string> change_base;
  std::vector<BranchCopy> holders;
  std::optional<std::uint64_t> ahead;
  std::optional<Provenance> provenance;
  std::optional<records::OnOrigin> on_origin;
  std::optional<std::vector<records::ParentHead>> stack_base;  // its parents
  // The copy that spoke for the branch and the name its base goes by there ("origin/{base}"
  // where it tracks one), so that advice names a place where both resolve.
  std::optional<std::filesystem::path> measured_in;
  std::string measured_base;
};

struct ReportPublication {
  PublicationState state = PublicationState::Unpublished;
  LandingStatus landed;
  std::optional<std::string> change_url;
  bool change_recorded = false;  // a publication recorded opening it, not only the host
  std::optional<fold::DraftState> draft;
  std::optional<bool> held_as_draft;
  bool draft_kept_for_review = false;  // not printed: the watch of the draft ended
  std::optional<fold::DescribedReport> described;
  records::MergePolicy merge_policy = records::MergePolicy::ChangeOpen;
  // What the journal says of landing the recorded change request: the host was asked to and has
  // not refused, or it refused the merge it was last asked for.
  bool merge_queued = false;
  std::optional<fold::MergeRefusal> merge_refused;
  // The base the host holds the change request open into, where that is not the base the work
  // targets: landing it there does not land the work.
  std::optional<std::string> open_into;
  // The base the host merged it into, where that is not the base the work targets.
  std::optional<std::string> merged_into;
  std::string asked_base;  // the base the host was asked about the work's change request into
  // The base the host closed the change request with when it was deleted, and the commit this host
  // last saw it at (none once a fetch pruned it).
  std::optional<std::string> base_deleted;
  std::optional<std::string> base_last_seen;
};

struct ReportChecks {
  bool available = false;
  std::string because;  // when unavailable
  std::vector<CheckEntry> checks;
  std::vector<host::CheckSourceKind> sources;
};

struct StatusReport {
  std::uint32_t version = kStatusReportVersion;
  ReportRef ref;
  ReportIdentity identity;
  std::optional<SessionEntry> session;
  ReportBranch branch;
  ReportPublication publication;
  std::optional<RecordedRetirement> retired;
  std::optional<Supersession> superseded;  // the newest supersession recorded for the branch
  ReportChecks checks;
  std::optional<records::MergePathReport> merge_path;
  records::NextStep next;
  std::vector<std::string> notes;
};

// The report of the work the reference names; the host factory answers for its change request.
Result<StatusReport> build_status_report(const host::HostFactory& hosts, std::string_view reference);

}  // namespace korvel::status
