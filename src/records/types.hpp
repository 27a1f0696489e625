/*
 * Declares plain value types: enums, each with a word overload, and structs that hold data and
 * enforce no rules between their fields. Three std::variant aliases model a choice between shapes,
 * and larger records such as RecordedRetirement, Landing and ChangeStanding are put together from
 * the smaller ones. Defaults lean to the cautious answer (Keep, Unrecorded, Unknown), so a record
 * nobody filled in claims nothing.
 */
#pragma once
// Value types that several modules' records share, with their JSON words. The owning modules
// (retirement, status, standings, release, pool) use these types rather than declaring their own.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/phase.hpp"
#include "records/span.hpp"

namespace korvel::records {

using Labels = std::map<std::string, std::string>;  // written in ascending byte order of keys

enum class HolderKind { Checkout, Slot, RunClone, Origin };
enum class RetirementClass { Retirable, SupersededWithChanges, Keep };
enum class RetirementTrigger { Verb, SessionClose, Sweep, Pass };
enum class RetirementMode { Retire, Reclaim, Discard, Automatic };
enum class KeepReason {
  HeldByLiveSession,
  Excluded,
  OpenChangeRequest,
  CheckedOut,
  DirtyWorktree,
  UnmergedUniqueCommits,
  Unknown,
  IsBase,
  ClosedChangeRequest
};
enum class MergePathVerdict { Pass, Fail, Unrecorded };
enum class Liveness { Live, Stale };
enum class SessionState { Open, Closed };
enum class ReleaseStyle { Automated, HumanStep };
enum class LandingState { Yes, InPart, No, Unknown };
enum class EvidenceTier { RecordedLanding, ChangeRequest, Trailer, Retired };
enum class DeclaredVisibility { Public, Private };
enum class BaseMerge { Always, OnConflict };
enum class DeclarationPolicy { Merge, Ignore };

// The argument's type picks the overload, so KeepReason::Unknown and LandingState::Unknown are
// worded by different functions. A new enumerator needs an answer in its overload too.
std::string_view word(HolderKind v);
std::string_view word(RetirementClass v);
std::string_view word(RetirementTrigger v);
std::string_view word(RetirementMode v);
std::string_view word(KeepReason v);
std::string_view word(MergePathVerdict v);
std::string_view word(Liveness v);
std::string_view word(SessionState v);
std::string_view word(ReleaseStyle v);
std::string_view word(LandingState v);
std::string_view word(EvidenceTier v);
std::string_view word(DeclaredVisibility v);
std::string_view word(BaseMerge v);
std::string_view word(DeclarationPolicy v);

struct BranchHolder {
  HolderKind kind = HolderKind::Checkout;
  std::string location;
  friend bool operator==(const BranchHolder&, const BranchHolder&) = default;
};

// Equality compares the labels as well, so two values naming the same branch and landing can still
// differ.
struct SupersededBy {
  std::string branch;
  std::string landing;
  Labels labels;
  friend bool operator==(const SupersededBy&, const SupersededBy&) = default;
};

struct UnknownCause {
  std::string operation;
  std::string subject;
  std::string error;
  friend bool operator==(const UnknownCause&, const UnknownCause&) = default;
};

// Evidence that a branch's work landed, tagged by "kind".
struct MergedChangeRequest {
  std::string change_url;
  std::string head;
  friend bool operator==(const MergedChangeRequest&, const MergedChangeRequest&) = default;
};
// Shares its name with EvidenceTier::RecordedLanding; the two do not clash because the enum is
// scoped.
struct RecordedLanding {
  std::string commit;
  friend bool operator==(const RecordedLanding&, const RecordedLanding&) = default;
};
// Holds one string just as RecordedLanding does, but as a type of its own, so that the variant can
// tell the two proofs apart.
struct ContentIdentical {
  std::string base_commit;
  friend bool operator==(const ContentIdentical&, const ContentIdentical&) = default;
};
using RetirementProof = std::variant<MergedChangeRequest, RecordedLanding, ContentIdentical>;

struct OnOrigin {
  std::string remote;
  std::string commit;
  friend bool operator==(const OnOrigin&, const OnOrigin&) = default;
};

struct Cost {
  std::uint32_t graphql_points = 0;
  std::uint32_t rest_requests = 0;
};

struct NextStep {
  std::optional<std::string> command;  // left out when absent
  std::string because;
};

// Counts are 64 bits wide, so a byte total beyond 4 GiB still fits.
struct SweepTotals {
  std::uint64_t examined_roots = 0;
  std::uint64_t reclaimed = 0;
  std::uint64_t reclaimed_bytes = 0;
  std::uint64_t retained = 0;
};

struct ParentHead {
  std::string branch;
  std::string head;
};

struct MergePathReport {
  // Starts as Unrecorded, so a report without a result reads neither as a pass nor as a failure.
  MergePathVerdict verdict = MergePathVerdict::Unrecorded;
  std::optional<std::string> log;  // a path; left out when absent
  std::string recorded_by;
  friend bool operator==(const MergePathReport&, const MergePathReport&) = default;
};

struct RecordedRetirement {
  // Spelled `klass` because `class` is a reserved word. The default Keep means an unfilled record
  // does not mark anything as retirable.
  RetirementClass klass = RetirementClass::Keep;
  std::optional<RetirementProof> proof;  // left out when absent
  RetirementTrigger trigger = RetirementTrigger::Verb;
  RetirementMode mode = RetirementMode::Retire;
  std::string at;
  std::string tip;
};

// The tier decides which of the later fields mean something. Nothing here enforces that, so read
// the tier first.
struct LandingEvidence {
  EvidenceTier tier = EvidenceTier::RecordedLanding;
  std::string commit;
  std::string change_url;          // tier change-request
  std::optional<RetirementProof> proof;  // tier retired
};

struct Landing {
  LandingState state = LandingState::Unknown;
  std::optional<LandingEvidence> evidence;  // yes, in-part
  // Meaningful only beside the state: a default Landing also holds 0 here, which does not say that
  // everything landed.
  std::uint64_t unlanded = 0;               // in-part
};

// An empty alternative carries its meaning by type alone. Being first in StandingState, it is also
// what a default-constructed variant holds.
struct StandingOpen {};
struct StandingMerged {
  std::string into;
  std::string commit;
  bool landing = false;
  std::optional<std::string> merged_at;  // left out when unknown
};
struct StandingClosed {
  bool base_deleted = false;
};
using StandingState = std::variant<StandingOpen, StandingMerged, StandingClosed>;

struct ChecksPending {
  // The number outstanding is the size of this list plus `unread`: two names and 3 unread make
  // five. An empty list alone does not mean that nothing is pending.
  std::vector<std::string> waiting;
  // Checks of a rollup whose pages were not all read: their names are unknown, only their count.
  std::uint64_t unread = 0;
};
struct ChecksPassed {};
struct ChecksPassedWithSkipped {
  std::vector<std::string> skipped;
};
struct ChecksFailed {
  std::vector<std::string> failed;
};
struct ChecksNoneRequired {};
using ChecksSummary = std::variant<ChecksPending, ChecksPassed, ChecksPassedWithSkipped, ChecksFailed, ChecksNoneRequired>;

// A default value is an open change with pending checks, because a variant starts as its first
// alternative. Reordering StandingState or ChecksSummary would change that.
struct ChangeStanding {
  std::string url;
  std::string body;
  std::string base;
  std::string head_branch;
  std::string head;
  bool draft = false;
  StandingState state;
  ChecksSummary checks;
};

}  // namespace korvel::records
