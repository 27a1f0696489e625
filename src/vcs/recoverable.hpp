#pragma once
// The recoverable report: which branches that sessions left behind on this host may still hold
// work that reached neither their base nor a remote, why each stopped, and how it is resumed.
// Identities are examined in parallel; each candidate branch is judged into one entry.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "change_describe/change_describe.hpp"
#include "error/error.hpp"
#include "labels/labels.hpp"
#include "registry/store.hpp"
#include "trailers/trailers.hpp"
#include "vcs/branch_holders.hpp"
#include "workspace/session_record.hpp"

namespace korvel::platform {
class PassProgress;
}

namespace korvel::vcs {

enum class RecoverableDetail { Full, Decision };

// Where `korvel preserve` put a branch on the origin.
struct OnOrigin {
  std::string remote;
  std::string commit;
  friend bool operator==(const OnOrigin&, const OnOrigin&) = default;
};
// The newest record of a branch in its event streams.
struct PreservedRecord {
  std::string branch;
  std::optional<OnOrigin> on_origin;
  friend bool operator==(const PreservedRecord&, const PreservedRecord&) = default;
};

// The retirement judgement of one branch, as far as the report reads and prints it.
enum class RetirementClass { Retirable, SupersededWithChanges, Keep };
std::string_view retirement_class_word(RetirementClass c);
struct RetirementCause {
  std::string operation, subject, error;
  friend bool operator==(const RetirementCause&, const RetirementCause&) = default;
};
// A retirement proof as the recoverable report prints it (records::RetirementProof is the one
// retirement records hold).
struct ReportedProof {
  enum class Kind { RecordedLanding, MergedChangeRequest, ContentIdentical } kind = Kind::RecordedLanding;
  std::string commit;      // recorded landing
  std::string change_url;  // merged change request
  std::string head;        // merged change request
  std::string base_commit; // identical content
  friend bool operator==(const ReportedProof&, const ReportedProof&) = default;
};
struct SupersededBy {
  std::string branch, landing;
  LabelMap labels;
  friend bool operator==(const SupersededBy&, const SupersededBy&) = default;
};
struct RetirementHolder {
  std::string kind, location;
  friend bool operator==(const RetirementHolder&, const RetirementHolder&) = default;
};
struct Retirement {
  RetirementClass retirement_class = RetirementClass::Keep;
  std::optional<std::string> reason;
  std::optional<std::string> reason_detail;
  std::optional<RetirementCause> cause;
  std::string identity, branch, tip, base;
  std::optional<ReportedProof> proof;
  std::vector<std::string> content_free_commits;
  std::optional<SupersededBy> superseded_by;
  std::vector<std::string> differing_paths;
  std::vector<RetirementHolder> holders;
  friend bool operator==(const Retirement&, const Retirement&) = default;
};

// The part of one journal stream's summary that the examination reads.
struct StreamSummary {
  std::string token;  // the stream's name
  std::optional<std::string> identity;
  std::optional<std::string> branch;
  friend bool operator==(const StreamSummary&, const StreamSummary&) = default;
};

// What the examination asks of the journal summaries and of the retirement judge. Both keep
// their own records; until they answer, the defaults claim nothing: no stream speaks of any
// branch and no branch is judged, so every candidate stays listed and nothing is left out as
// retirable. Implementations are shared read-only by the worker threads.
class EvidenceSources {
 public:
  virtual ~EvidenceSources() = default;
  virtual std::vector<StreamSummary> read_event_streams() const { return {}; }
  // The change request URL of the newest merge the branch's streams recorded, from the streams
  // `read_event_streams` read.
  virtual std::optional<std::string> latest_merge_record_for_branch(const std::string& /*identity*/,
                                                                    const std::string& /*branch*/,
                                                                    const std::optional<std::string>& /*token*/) const {
    return std::nullopt;
  }
  // The commit of the newest landing the branch's streams recorded (a train's, a publication's).
  virtual std::optional<std::string> latest_landing_for_branch(const std::string& /*identity*/,
                                                               const std::string& /*branch*/,
                                                               const std::optional<std::string>& /*token*/) const {
    return std::nullopt;
  }
  virtual std::optional<PreservedRecord> newest_branch_record(const std::string& /*identity*/,
                                                              const std::string& /*branch*/,
                                                              const std::optional<std::string>& /*token*/) const {
    return std::nullopt;
  }
  // The change request the branch's newest publication recorded opening, when no merge of it is
  // recorded: only the host can tell where it stands now.
  virtual std::optional<std::string> unmerged_change_for_branch(const std::string& /*identity*/,
                                                                const std::string& /*branch*/,
                                                                const std::optional<std::string>& /*token*/) const {
    return std::nullopt;
  }
  // The branch a recorded supersession names as having taken this branch's place, the newest.
  virtual std::optional<std::string> superseding_branch(const std::string& /*identity*/,
                                                        const std::string& /*branch*/) const {
    return std::nullopt;
  }
  // What the host reports of a change request's merge: the head it merged, none when it reports
  // no merge; a failure when it cannot be asked. Asked only where a change request's number in the
  // base is what would speak for a branch.
  virtual Result<std::optional<std::string>> merged_head(const std::string& /*identity*/,
                                                         const std::string& /*change_url*/) const {
    return Error::NotImplemented("no host is asked here");
  }
  // Taken once per identity before any place is walked; its failure ends that identity.
  virtual Result<void> take_census(const std::string& /*identity*/) const { return {}; }
  // Where the origin holds the identity's base now, as its census asked it; none when not asked or
  // not answered.
  virtual std::optional<std::string> origin_base_tip(const std::string& /*identity*/) const { return std::nullopt; }
  // The judgement, or none when judging failed.
  virtual std::optional<Retirement> judge_branch(const std::string& /*identity*/,
                                                 const std::string& /*branch*/) const {
    return std::nullopt;
  }
};
const EvidenceSources& default_evidence_sources();

// The facts gathered for one candidate branch in one place.
struct BranchExamination {
  std::optional<std::string> change_request;
  std::optional<std::string> unmerged_change;  // recorded opened, no merge of it recorded
  std::optional<std::string> superseded_by;    // a recorded supersession's retry
  std::optional<PreservedRecord> preserved;
  std::optional<Retirement> retirement;
  change_describe::LandingStanding landed = change_describe::Undecided{};
  std::string identity;
  std::filesystem::path checkout;
  std::optional<std::filesystem::path> alternate_objects;
  std::filesystem::path identity_checkout;
  std::string base;
  std::string base_ref;
  std::string branch;
};

struct NetNegative {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  friend bool operator==(const NetNegative&, const NetNegative&) = default;
};
struct EntrySession {
  std::string token;
  LabelMap labels;
  std::optional<std::string> change_base;
  friend bool operator==(const EntrySession&, const EntrySession&) = default;
};

struct RecoverableEntry {
  std::string identity, branch, base;
  // What the judgement measured against, as a command run in `checkout` can name it: its full
  // remote-tracking reference where that is the commit measured, else the commit itself.
  std::string measured_base;
  std::filesystem::path checkout;
  std::string tip;
  std::optional<std::uint64_t> tip_time;
  bool incomplete_step = false;
  std::optional<std::vector<std::string>> incomplete_step_summary;
  std::optional<std::string> change_url;
  std::optional<BranchHold> held_by;
  std::string stopped_because;
  std::vector<std::string> recover_command;
  // What `recover_command` is when it publishes nothing: the retry a recorded supersession names
  // (the command reclaims the branch), or the change request only the host can place (the command
  // asks status, which asks the host).
  std::optional<std::string> superseded_by;
  std::optional<std::string> unmerged_change;
  std::optional<EntrySession> session;
  std::optional<PreservedRecord> preserved;
  std::optional<Retirement> retirement;
  change_describe::LandingStanding landed = change_describe::Undecided{};
  std::optional<NetNegative> net_negative;
};

// The label of a landing evidence in sentences ("a recorded landing", ...) and its commit.
std::string_view evidence_label(const change_describe::LandingEvidence& evidence);
const std::string& evidence_commit(const change_describe::LandingEvidence& evidence);

// Reads "git diff --numstat" output into added and removed line counts (saturating).
Result<NetNegative> sum_numstat(std::string_view output, const std::string& merge_base, const std::string& branch);

Result<RecoverableEntry> judge_preserved_branch(const BranchExamination& examination,
                                                const std::vector<workspace::Record>& records,
                                                const trailers::TrailerKeys& keys, RecoverableDetail detail,
                                                const std::string& tip);

// ---- examination ----

struct SessionSelection {
  std::set<std::string> identities;
  std::set<std::pair<std::string, std::string>> pairs;  // (identity, branch)
  std::vector<std::filesystem::path> checkouts;
};

struct ExaminationContext {
  std::vector<StreamSummary> streams;
  std::vector<workspace::Record> records;
  registry::Registry registry;
  trailers::TrailerKeys keys = trailers::TrailerKeys::defaults();
  std::optional<SessionSelection> selection;
  RecoverableDetail detail = RecoverableDetail::Full;
  bool all = false;
  const EvidenceSources* sources = &default_evidence_sources();
  // Told of each branch as it is judged, when the caller shows how far the pass has come.
  platform::PassProgress* progress = nullptr;
};

struct Examination {
  std::vector<RecoverableEntry> main;
  std::vector<RecoverableEntry> landed;
  std::set<std::pair<std::string, std::string>> examined;
  // What could not be examined and is left out of the lists, for the caller to warn of.
  std::vector<std::string> warnings;
};

Result<Examination> examine_identity(const std::string& identity, const ExaminationContext& context);

// One result per key, in key order. `workers` overrides the usable processor count (tests).
std::vector<Result<Examination>> examine_identities(const std::vector<std::string>& keys,
                                                    const ExaminationContext& context,
                                                    std::optional<unsigned> workers = std::nullopt);
// The worker count for `keys` identities on `processors` usable processors.
unsigned examination_workers(std::size_t keys, unsigned processors);

// ---- the report ----

struct RecoverableQuery {
  std::vector<std::string> sessions;
  LabelMap labels;
  RecoverableDetail detail = RecoverableDetail::Full;
};

Result<std::vector<RecoverableEntry>> recoverable_report(const std::optional<std::string>& repository, bool all,
                                                         const RecoverableQuery& query,
                                                         const EvidenceSources& sources = default_evidence_sources());

// Newest tip time first (none counts as zero), then branch name in byte order; stable.
void order_entries(std::vector<RecoverableEntry>& entries);

}  // namespace korvel::vcs
