#pragma once
// The recoverable report's evidence with retirement's answers: the journal's summaries and
// records as the status fold reads them, and, per identity, a census (reach none, nothing
// fetched) from which each candidate branch is judged without deleting, fetching or asking
// the host. The home-directory context is loaded once, on the first census.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "retire/retirement_vocabulary.hpp"
#include "retire/census.hpp"
#include "retire/retirement_context.hpp"
#include "status/journal_services.hpp"
#include "vcs/recoverable.hpp"

namespace korvel::retire {

// A verdict as the report carries it.
vcs::Retirement report_retirement_of(const AnyRetirement& verdict);

class RecoverableEvidence final : public vcs::EvidenceSources {
 public:
  RecoverableEvidence();
  ~RecoverableEvidence() override;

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
  Result<std::optional<std::string>> merged_head(const std::string& identity,
                                                 const std::string& change_url) const override;
  Result<void> take_census(const std::string& identity) const override;
  std::optional<std::string> origin_base_tip(const std::string& identity) const override;
  std::optional<vcs::Retirement> judge_branch(const std::string& identity, const std::string& branch) const override;

 private:
  struct Holding {
    explicit Holding(Census c) : census(std::move(c)) {}
    Census census;
    std::mutex judging;  // a census reads some listings lazily
  };

  status::JournalEvidence journal_;
  mutable std::mutex mutex_;
  mutable std::optional<Result<RetirementContext>> context_;
  mutable std::map<std::string, std::unique_ptr<Holding>> censuses_;
  mutable std::mutex heads_mutex_;  // one question per change request, whichever worker asks
  mutable std::map<std::pair<std::string, std::string>, Result<std::optional<std::string>>> heads_;
};

}  // namespace korvel::retire
