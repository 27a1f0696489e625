#pragma once
// Asking the remote host about a piece of work's change request: what became of one whose merge
// was queued (a merge the host reports is recorded), and the checks section of the status
// report. Neither fails: every failure is folded into the answer or leaves the records as they
// were.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/remote_host.hpp"
#include "publish/checks_verdict.hpp"
#include "publish/publication_utils.hpp"
#include "registry/document.hpp"
#include "status/branch_records.hpp"
#include "stream/stream.hpp"

namespace korvel::status {

enum class Tristate { Yes, No, Unknown };

struct CheckEntry {
  std::string name;
  std::string status;
  std::optional<std::string> conclusion;
  Tristate required = Tristate::Unknown;
  publish::CheckOutcome outcome = publish::CheckOutcome::NoVerdict;
  friend bool operator==(const CheckEntry&, const CheckEntry&) = default;
};

struct CheckList {
  std::vector<CheckEntry> entries;
  std::vector<host::CheckSourceKind> sources;
  friend bool operator==(const CheckList&, const CheckList&) = default;
};

struct ChecksUnavailable {
  std::string because;
  friend bool operator==(const ChecksUnavailable&, const ChecksUnavailable&) = default;
};
struct NoOpenChange {
  friend bool operator==(const NoOpenChange&, const NoOpenChange&) = default;
};
struct OpenChange {
  std::string url;
  Tristate draft = Tristate::Unknown;
  std::variant<std::string, CheckList> checks;  // the failure text, or the list
  friend bool operator==(const OpenChange&, const OpenChange&) = default;
};
using ChangeChecks = std::variant<ChecksUnavailable, NoOpenChange, OpenChange>;

// "status-checks", "actions" or "branch-rules".
std::string_view check_source_word(host::CheckSourceKind source);

ChangeChecks read_change_checks(const std::string& identity, const std::string& head, const std::string& base,
                                const host::HostFactory& hosts);

// What the recording of a merge the host reports is handed.
struct ReportedMerge {
  WorkCandidate work;
  std::string change_url;
  std::string change_id;
  std::string tip;
  std::filesystem::path checkout;  // the first copy where the branch resolves
  std::string base;
  // The stream that recorded the opening: the landing is recorded there, beside it.
  std::optional<std::string> opened_in;
  host::MergeRecord merge;
  std::optional<publish::Moment> merged_at;
  // The base the merge lands on when it is not the origin's default branch as last fetched: the
  // one the default was renamed to.
  std::optional<std::string> landing_base;
};
using ReportedMergeRecorder = std::function<std::optional<fold::RecordedLanding>(
    const registry::Registry&, const ReportedMerge&, stream::EventStream* release_context)>;

// The recorder host_change_state hands a reported merge to: publishing's recording of a reported
// merge (checked against the history, then recorded as a landing), unless a test set another.
const ReportedMergeRecorder& reported_merge_recorder();
void set_reported_merge_recorder(ReportedMergeRecorder recorder);  // empty restores the default

// What the host said of the recorded change request: not asked; open; closed without merging;
// not merged (open or closed, the question asked does not tell); merged; or no answer.
enum class RecordedChangeWord { NotAsked, Open, Closed, NotMerged, Merged, Unanswered };

// What the host answered of a recorded change request's merge, once asked: the head it merged,
// or none when it reports no merge.
using ReportedHead = std::optional<std::optional<std::string>>;

// Asks only when a merge was queued, none is recorded, the opening is recorded with its id and
// base, the change address parses and belongs to the work's identity, and a copy resolves the
// branch; `records.merged` is set to what the recorder answers.
// `because`, when given, is set to why the host could not be asked, when it answers Unanswered;
// `reported`, when given, to what the host answered of its merge.
RecordedChangeWord host_change_state(const registry::Registry& registry, const WorkCandidate& work,
                                     BranchRecords& records, const std::vector<std::filesystem::path>& copies,
                                     const host::HostFactory& hosts, stream::EventStream* release_context,
                                     std::string* because = nullptr, ReportedHead* reported = nullptr);

// The head the host reports the change request at `change_url` merged, when it is a change request
// of the work's own repository; none when the host reports no merge (or it is another's); a
// failure when the host cannot be asked.
Result<std::optional<std::string>> reported_merged_head(const std::string& identity, const std::string& change_url,
                                                        const host::HostFactory& hosts);

// The base the host holds a recorded change request open or merged into, when it is not the one
// it was opened into: it was moved there, or the base itself was renamed on the host (the origin
// no longer has the old name and has the new one), which leaves it the work's base.
struct OtherBase {
  std::string name;
  bool merged = false;
  bool renamed = false;
  // Closed because its base was deleted on the origin (the host closes every change request into it).
  bool base_deleted = false;
};

// The same for a recorded change request whose merge was never queued (a person may have merged
// it on the host): it is asked about by number, and a merge it reports is recorded as above when
// a copy resolves the branch, into the renamed base too. `other`, when given, is set when the
// host names another base for it. With `merged_elsewhere`, one whose recorded merge the base does
// not carry is asked about as well, and that merge is not recorded twice. `reported`, when given,
// is set to what the host answered of its merge. With `queued_unmerged`, one whose merge was
// queued and that the host reports not merged is asked about too.
RecordedChangeWord recorded_change_state(const registry::Registry& registry, const WorkCandidate& work,
                                         BranchRecords& records, const std::vector<std::filesystem::path>& copies,
                                         const host::HostFactory& hosts, stream::EventStream* release_context,
                                         std::string* because = nullptr, OtherBase* other = nullptr,
                                         bool merged_elsewhere = false, ReportedHead* reported = nullptr,
                                         bool queued_unmerged = false);

// A merge this host recorded whose commit the publication checkout's base does not carry yet (a
// publication stopped after recording it, before it brought the checkout up to date): the host is
// asked what became of the recorded change request, and when it reports that very merge, the
// checkout's view of the base is fetched so that the landing is judged on it. True when the base
// as fetched now carries the recorded merge.
bool bring_recorded_merge_home(const WorkCandidate& work, const BranchRecords& records,
                               const std::filesystem::path& publication_checkout, const std::string& base,
                               const host::HostFactory& hosts);

}  // namespace korvel::status
