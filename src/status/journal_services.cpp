#include "status/journal_services.hpp"

#include "status/branch_records.hpp"
#include "status/streams.hpp"

namespace korvel::status {

namespace {

std::vector<Recorded> listed_summaries() {
  std::vector<std::string> dropped;
  auto listing = read_event_streams(dropped);
  if (!listing.ok()) return {};
  return std::move(listing->summaries);
}

}  // namespace

Result<std::shared_ptr<const workspace::StreamSummaries>> holdings_streams() {
  std::vector<std::string> dropped;
  KORVEL_TRY_ASSIGN(auto listing, status::read_event_streams(dropped));
  return std::shared_ptr<const workspace::StreamSummaries>(std::make_shared<ListedSummaries>(std::move(listing.summaries)));
}

// Only the branch's own streams speak of it here: the session's and its run streams.
std::optional<workspace::BranchCopy> newest_recorded_copy(const workspace::StreamSummaries* summaries,
                                                          std::string_view token, std::string_view branch) {
  const auto* listed = dynamic_cast<const ListedSummaries*>(summaries);
  if (!listed) return std::nullopt;
  auto found = status::newest_branch_record(
      stream_names_for_branch(listed->summaries, std::string_view(), branch, std::string(token)), branch);
  if (!found) return std::nullopt;
  return workspace::BranchCopy{"origin", found->commit};
}

workspace::LatestRecordedMerge recorded_merge_lookup() {
  return [](const workspace::Record& record) -> std::optional<std::string> {
    const auto summaries = listed_summaries();
    auto merges = latest_merge_record_for_branch(summaries, record.identity, record.branch, record.token);
    if (!merges.merged) return std::nullopt;
    return merges.merged->commit.text;
  };
}

workspace::CloseSteps close_steps() {
  workspace::CloseSteps steps = workspace::program_close_steps();
  steps.unreadable_clone = [](const workspace::Record& record) -> std::optional<workspace::LandedUnreadableClone> {
    auto unreadable = workspace::unreadable_run_clone(record, recorded_merge_lookup());
    if (!unreadable) return std::nullopt;
    return workspace::LandedUnreadableClone{std::move(unreadable->merge_commit), std::move(unreadable->failure)};
  };
  return steps;
}

std::vector<vcs::StreamSummary> JournalEvidence::read_event_streams() const {
  summaries_ = listed_summaries();
  std::vector<vcs::StreamSummary> out;
  out.reserve(summaries_.size());
  for (const auto& s : summaries_) out.push_back(vcs::StreamSummary{s.token, s.identity, s.branch});
  return out;
}

std::optional<std::string> JournalEvidence::latest_merge_record_for_branch(
    const std::string& identity, const std::string& branch, const std::optional<std::string>& token) const {
  auto merges = status::latest_merge_record_for_branch(summaries_, identity, branch, token);
  if (merges.merged && merges.merged->change) return merges.merged->change->text;
  if (merges.change_address) return merges.change_address->href();
  return std::nullopt;
}

std::optional<std::string> JournalEvidence::latest_landing_for_branch(const std::string& identity,
                                                                     const std::string& branch,
                                                                     const std::optional<std::string>& token) const {
  auto merges = status::latest_merge_record_for_branch(summaries_, identity, branch, token);
  if (!merges.merged) return std::nullopt;
  return merges.merged->commit.text;
}

std::optional<vcs::PreservedRecord> JournalEvidence::newest_branch_record(const std::string& identity,
                                                                          const std::string& branch,
                                                                          const std::optional<std::string>& token) const {
  auto found = status::newest_branch_record(summaries_for_branch(summaries_, identity, branch, token), branch);
  if (!found) return std::nullopt;
  return vcs::PreservedRecord{branch, vcs::OnOrigin{found->remote, found->commit}};
}

std::optional<std::string> JournalEvidence::unmerged_change_for_branch(const std::string& identity,
                                                                      const std::string& branch,
                                                                      const std::optional<std::string>& token) const {
  BranchRecords records = latest_publication_for_branch(summaries_, identity, branch, token);
  if (!records.opened || !records.change_address) return std::nullopt;
  if (records.merged && records.merged->change && records.merged->change->text == records.opened->url)
    return std::nullopt;
  return records.change_address->href();
}

std::optional<std::string> JournalEvidence::superseding_branch(const std::string& identity,
                                                              const std::string& branch) const {
  auto recorded = branch_superseded_records(summaries_, identity, branch);
  if (recorded.empty()) return std::nullopt;
  return recorded.back().superseded_by;
}

}  // namespace korvel::status
