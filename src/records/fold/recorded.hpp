#pragma once
// What one journal stream recorded about a branch, folded for the retirement judgement, and the
// one-line rendering whose digest keys a stored verdict: a verdict is reused only while every
// stream still renders the same.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/types.hpp"

namespace korvel::records::fold {

// Wrappers of one text each.
struct Stamp {
  std::string text;
  friend auto operator<=>(const Stamp&, const Stamp&) = default;
};
struct ObjectId {
  std::string text;
  friend auto operator<=>(const ObjectId&, const ObjectId&) = default;
};
struct Sha {
  std::string text;
  friend auto operator<=>(const Sha&, const Sha&) = default;
};
struct ArtifactId {
  std::string text;
  friend auto operator<=>(const ArtifactId&, const ArtifactId&) = default;
};
// A change request's address, as written.
struct Url {
  std::string text;
  friend auto operator<=>(const Url&, const Url&) = default;
};

template <class T>
struct Stamped {
  Stamp at;
  T value;
  friend bool operator==(const Stamped&, const Stamped&) = default;
};

// The key of `proofs`: which change request's repository an event speaks of, taken from the
// event's "identity" label (Labelled) or from the change-request addresses in its payload
// (Repository). Labelled keys sort first, then by the identity text in byte order.
struct LabelledScope {
  std::string label;
  friend auto operator<=>(const LabelledScope&, const LabelledScope&) = default;
};
struct RepositoryScope {
  std::string identity;
  friend auto operator<=>(const RepositoryScope&, const RepositoryScope&) = default;
};
using ProofScope = std::variant<LabelledScope, RepositoryScope>;

struct Opened {
  std::string url;
  std::optional<std::string> id;
  std::optional<std::string> base;
  friend bool operator==(const Opened&, const Opened&) = default;
};

struct RecordedLanding {
  ObjectId commit;
  std::optional<ObjectId> head;
  std::optional<Url> change;
  friend bool operator==(const RecordedLanding&, const RecordedLanding&) = default;
};

// The host's refusal of a merge a publication asked of it: the change request and what the host said.
struct MergeRefusal {
  std::string url;
  std::string reason;
  friend bool operator==(const MergeRefusal&, const MergeRefusal&) = default;
};

struct Proofs {
  std::optional<Stamped<Opened>> opened;
  std::optional<Stamped<RecordedLanding>> landing;
  friend bool operator==(const Proofs&, const Proofs&) = default;
};

struct AwaitingRelease {
  std::string awaiting;
  std::string target;
  std::string reference;
  std::string because;
  friend bool operator==(const AwaitingRelease&, const AwaitingRelease&) = default;
};
struct Held {
  std::string because;
  friend bool operator==(const Held&, const Held&) = default;
};
using DraftRequest = std::variant<AwaitingRelease, Held>;

struct AwaitingChecks {
  friend bool operator==(const AwaitingChecks&, const AwaitingChecks&) = default;
};
struct Asked {
  DraftRequest request;
  friend bool operator==(const Asked&, const Asked&) = default;
};
using DraftState = std::variant<AwaitingChecks, Asked>;

struct DescribedReport {
  Stamp at;
  std::optional<ArtifactId> artifact;
  std::optional<std::string> title;
  friend bool operator==(const DescribedReport&, const DescribedReport&) = default;
};

struct PreservedRecord {
  std::string branch;
  OnOrigin on_origin;
  friend bool operator==(const PreservedRecord&, const PreservedRecord&) = default;
};

struct ChangeLanding {
  Url url;
  friend bool operator==(const ChangeLanding&, const ChangeLanding&) = default;
};
struct CommitLanding {
  ObjectId commit;
  friend bool operator==(const CommitLanding&, const CommitLanding&) = default;
};
using SupersessionLanding = std::variant<ChangeLanding, CommitLanding>;

struct SupersessionRecord {
  std::string identity;
  std::string branch;
  std::string superseded_by;
  SupersessionLanding landing;
  Labels labels;
  friend bool operator==(const SupersessionRecord&, const SupersessionRecord&) = default;
};

struct FailedHolder {
  HolderKind kind = HolderKind::Checkout;
  std::string location;
  std::string error;
  friend bool operator==(const FailedHolder&, const FailedHolder&) = default;
};

struct RetiredPayload {
  std::string identity;
  std::string branch;
  Sha tip;
  RetirementClass klass = RetirementClass::Keep;
  std::optional<KeepReason> reason;
  std::optional<RetirementProof> proof;
  std::optional<SupersededBy> superseded_by;
  std::vector<std::string> differing_paths;
  RetirementMode mode = RetirementMode::Retire;
  RetirementTrigger trigger = RetirementTrigger::Verb;
  std::vector<BranchHolder> deleted;
  std::vector<FailedHolder> failed;
  std::vector<std::string> slots_returned;     // paths
  std::vector<std::string> run_roots_removed;  // paths
  std::vector<std::string> sessions_closed;
  friend bool operator==(const RetiredPayload&, const RetiredPayload&) = default;
};

struct RetiredRecord {
  RetiredPayload payload;
  std::string at;
  friend bool operator==(const RetiredRecord&, const RetiredRecord&) = default;
};

// One journal stream's fold.
struct Recorded {
  std::string token;
  std::optional<std::string> identity{};
  std::optional<std::string> branch{};
  std::map<ProofScope, Proofs> proofs{};
  std::optional<Stamped<DraftState>> draft{};
  std::optional<Stamp> lifted{};
  // The newest draft its publication's watch kept for review, its checks green. Not rendered: it
  // only tells status that the watch ended.
  std::optional<Stamp> kept_for_review{};
  std::optional<Stamped<DescribedReport>> described{};
  std::optional<Stamped<PreservedRecord>> on_origin{};
  bool asked_the_host_to_land = false;
  // The newest merge-queued event, and the newest refusal of the merge no later one asked again
  // for. Neither is rendered: no retirement verdict rests on them.
  std::optional<Stamp> queued_at{};
  std::optional<Stamped<MergeRefusal>> merge_refused{};
  std::optional<Stamped<MergePathReport>> merge_path{};
  std::vector<Stamped<SupersessionRecord>> superseded{};
  std::optional<Stamped<RetiredRecord>> retired{};
  bool gaps = false;
  friend bool operator==(const Recorded&, const Recorded&) = default;
};

std::string render(const Recorded& recorded);
// The list form: "[" the folds separated by ", " "]".
std::string render(const std::vector<Recorded>& folds);
// The `records` member of a verdict key: the SHA-256 of the list's rendering, 64 hex digits.
std::string records_digest(const std::vector<Recorded>& folds);

// An enumeration word ("run-clone") as its declared name ("RunClone").
std::string camel_name(std::string_view word);

}  // namespace korvel::records::fold
