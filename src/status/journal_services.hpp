#pragma once
// The journal's answers for the sessions code and the recoverable report, which ask them through
// interfaces of their own: the stream summaries, the newest recorded copy of a branch and the
// newest recorded merge. The census and judgement those interfaces also ask for are retirement's.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "status/summary.hpp"
#include "vcs/recoverable.hpp"
#include "workspace/close.hpp"
#include "workspace/holders_services.hpp"
#include "workspace/run_clone_upkeep.hpp"

namespace korvel::status {

// This host's stream summaries, as the holdings test carries them.
class ListedSummaries final : public workspace::StreamSummaries {
 public:
  explicit ListedSummaries(std::vector<Recorded> s) : summaries(std::move(s)) {}
  std::vector<Recorded> summaries;
};

// This host's stream summaries as the holdings test carries them; warnings of the listing are not
// passed on.
Result<std::shared_ptr<const workspace::StreamSummaries>> holdings_streams();
// The newest copy of the branch recorded in the streams that can speak of it, as on the origin.
std::optional<workspace::BranchCopy> newest_recorded_copy(const workspace::StreamSummaries* summaries,
                                                          std::string_view token, std::string_view branch);

// The newest recorded merge commit of a session's branch (its identity, branch and token).
workspace::LatestRecordedMerge recorded_merge_lookup();
// The program's close steps, with an unreadable run clone judged from the recorded merges.
workspace::CloseSteps close_steps();

// Evidence for one recoverable report: the summaries are read once, before the workers start,
// and then only read.
class JournalEvidence final : public vcs::EvidenceSources {
 public:
  std::vector<vcs::StreamSummary> read_event_streams() const override;
  std::optional<std::string> latest_merge_record_for_branch(const std::string& identity, const std::string& branch,
                                                            const std::optional<std::string>& token) const override;
  std::optional<std::string> latest_landing_for_branch(const std::string& identity, const std::string& branch,
                                                       const std::optional<std::string>& token) const override;
  std::optional<vcs::PreservedRecord> newest_branch_record(const std::string& identity, const std::string& branch,
                                                           const std::optional<std::string>& token) const override;
  std::optional<std::string> unmerged_change_for_branch(const std::string& identity, const std::string& branch,
                                                        const std::optional<std::string>& token) const override;
  std::optional<std::string> superseding_branch(const std::string& identity, const std::string& branch) const override;

 private:
  mutable std::vector<Recorded> summaries_;
};

}  // namespace korvel::status
