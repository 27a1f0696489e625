#pragma once
// What the stream summaries say together about one piece of work (an identity key and a branch):
// which summaries speak of it and its newest recorded change request, draft, description,
// preservation, push, merge, retirement and supersessions. Every "newest" scans its candidates in
// the given order and keeps the greatest stamp, a later candidate winning a tie. Nothing here
// fails or writes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/types.hpp"
#include "registry/document.hpp"
#include "status/summary.hpp"
#include "url/url.hpp"

namespace korvel::status {

namespace fold = records::fold;

struct WorkCandidate {
  std::string identity;
  std::string branch;
  friend bool operator==(const WorkCandidate&, const WorkCandidate&) = default;
};

struct BranchRecords {
  std::optional<std::string> change_url;
  std::optional<fold::DescribedReport> described;
  std::optional<records::OnOrigin> preserved;
  std::optional<records::MergePathReport> push;
  std::optional<fold::RecordedLanding> merged;
  std::optional<url::Url> change_address;
  std::optional<fold::Opened> opened;
  std::optional<std::string> opened_in;
  std::optional<fold::DraftState> draft;  // a draft still in force
  bool draft_kept_for_review = false;      // and its publication's watch ended keeping it for review
  bool merge_queued = false;
  // The host refused the merge it was last asked for: nothing is queued to land the change request.
  std::optional<fold::MergeRefusal> merge_refused;
};

struct MergeRecords {
  std::optional<fold::RecordedLanding> merged;
  std::optional<url::Url> change_address;
};

using records::RecordedRetirement;

struct Supersession {
  std::string identity;
  std::string branch;
  std::string superseded_by;
  fold::SupersessionLanding landing;
  records::Labels labels;
  friend bool operator==(const Supersession&, const Supersession&) = default;
};

using SummaryRefs = std::vector<std::reference_wrapper<const Recorded>>;

// The names of the streams that speak of a branch by name: the session's stream when given, then
// "publish-branch-", "recover-" and "preserve-" followed by the branch's path-safe name.
std::vector<std::string> stream_names_for_branch(std::string_view branch, const std::optional<std::string>& session);

// The summaries of those streams, in the listing's (stream-name) order; chosen by name alone.
SummaryRefs stream_names_for_branch(const std::vector<Recorded>& summaries, std::string_view identity,
                                    std::string_view branch, const std::optional<std::string>& session);

SummaryRefs summaries_for_branch(const std::vector<Recorded>& summaries, std::string_view identity,
                                 std::string_view branch, const std::optional<std::string>& session);

std::optional<fold::Stamped<fold::Opened>> newest_opened_record(const Recorded& summary, std::string_view identity);
std::optional<fold::Stamped<fold::RecordedLanding>> newest_merged_record(const Recorded& summary,
                                                                          std::string_view identity);

BranchRecords latest_publication_for_branch(const std::vector<Recorded>& summaries, std::string_view identity,
                                            std::string_view branch, const std::optional<std::string>& session);

// The newest `on_origin` record of the branch among the given summaries.
std::optional<records::OnOrigin> newest_branch_record(const SummaryRefs& summaries, std::string_view branch);
std::optional<records::OnOrigin> newest_branch_record(const std::vector<Recorded>& summaries, std::string_view branch);

MergeRecords latest_merge_record_for_branch(const std::vector<Recorded>& summaries, std::string_view identity,
                                            std::string_view branch, const std::optional<std::string>& session);

// The newest retirement recorded of the work across its streams.
std::optional<fold::RetiredRecord> newest_branch_retirement(const std::vector<Recorded>& summaries,
                                                            std::string_view identity, std::string_view branch);
// The same, under the name retirement asks for it by.
std::optional<fold::RetiredRecord> branch_retirement_records(const std::vector<Recorded>& summaries,
                                                             std::string_view identity, std::string_view branch);

// Nothing while any place on this host still holds the branch.
std::optional<RecordedRetirement> recorded_retirement(const std::vector<Recorded>& summaries, std::string_view identity,
                                                      std::string_view branch, std::size_t holding_places);

// Oldest first, stream order kept among equal stamps.
std::vector<Supersession> branch_superseded_records(const std::vector<Recorded>& summaries, std::string_view identity,
                                                    std::string_view branch);

std::vector<WorkCandidate> identities_that_retired_branch(const std::vector<Recorded>& summaries,
                                                          std::string_view branch,
                                                          const std::optional<std::string>& identity);

std::vector<WorkCandidate> retirements_of_branch_since(const std::vector<Recorded>& summaries, std::string_view branch,
                                                       std::string_view since, const std::optional<std::string>& address,
                                                       const std::optional<std::string>& identity);

}  // namespace korvel::status
