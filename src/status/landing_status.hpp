#pragma once
// Whether a piece of work landed in its base, from what the journal and the base's history say
// when no copy of the branch speaks: a recorded retirement's proof, a recorded merge the base
// still carries. None of these fails: every failure is an absent answer.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "change_describe/change_describe.hpp"
#include "records/types.hpp"
#include "status/branch_records.hpp"
#include "workspace/session_record.hpp"

namespace korvel::status {

using LandingStatus = records::Landing;

struct SessionEntry {
  std::string token;
  records::SessionState state = records::SessionState::Open;
  records::Liveness liveness = records::Liveness::Stale;
  std::string base;
  std::filesystem::path clone;
  std::filesystem::path worktree;
  friend bool operator==(const SessionEntry&, const SessionEntry&) = default;
};

std::optional<std::string> landing_commit_in_base(const std::filesystem::path& checkout, const std::string& base,
                                                  const std::vector<Recorded>& summaries, const WorkCandidate& work,
                                                  const std::optional<std::string>& session,
                                                  const std::optional<records::RetirementProof>& proof);

std::optional<LandingStatus> landing_by_retirement(const WorkCandidate& work, const std::filesystem::path& checkout,
                                                   const std::string& base, const std::vector<Recorded>& summaries,
                                                   const std::optional<std::string>& session,
                                                   const RecordedRetirement& retirement);

// The newest commit of the base reference whose message holds the pattern as a fixed string.
std::optional<std::string> search_base_history(const std::filesystem::path& checkout, const std::string& base_ref,
                                               const std::string& pattern);

// Whether the merge commit is in the base's history (a git failure counts as no).
bool merge_in_base(const std::filesystem::path& checkout, const std::string& base,
                   const fold::RecordedLanding& merged);
// Forgets a recorded merge without a head that the base no longer carries.
void confirm_recorded_copy(BranchRecords& records, const std::filesystem::path& checkout, const std::string& base);

LandingStatus landing_of_chosen_copy(const change_describe::LandingStanding& standing);

SessionEntry session_entry(const workspace::Record& record);

}  // namespace korvel::status
