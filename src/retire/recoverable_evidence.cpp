#include "retire/recoverable_evidence.hpp"

#include <fmt/format.h>

#include "host/github_host.hpp"
#include "retire/copies.hpp"
#include "retire/judge.hpp"
#include "retire/options.hpp"
#include "status/host_state.hpp"

namespace korvel::retire {

namespace {

vcs::RetirementClass class_of(RetirementClass c) {
  switch (c) {
    case RetirementClass::Retirable: return vcs::RetirementClass::Retirable;
    case RetirementClass::SupersededWithChanges: return vcs::RetirementClass::SupersededWithChanges;
    case RetirementClass::Keep: break;
  }
  return vcs::RetirementClass::Keep;
}

vcs::ReportedProof proof_of(const RetirementProof& proof) {
  vcs::ReportedProof out;
  if (const auto* m = std::get_if<records::MergedChangeRequest>(&proof)) {
    out.kind = vcs::ReportedProof::Kind::MergedChangeRequest;
    out.change_url = m->change_url;
    out.head = m->head;
  } else if (const auto* r = std::get_if<records::RecordedLanding>(&proof)) {
    out.kind = vcs::ReportedProof::Kind::RecordedLanding;
    out.commit = r->commit;
  } else {
    out.kind = vcs::ReportedProof::Kind::ContentIdentical;
    out.base_commit = std::get<records::ContentIdentical>(proof).base_commit;
  }
  return out;
}

}  // namespace

vcs::Retirement report_retirement_of(const AnyRetirement& v) {
  vcs::Retirement out;
  out.retirement_class = class_of(v.klass);
  if (v.reason) out.reason = std::string(records::word(*v.reason));
  if (v.cause) {
    out.cause = vcs::RetirementCause{v.cause->operation, v.cause->subject, v.cause->error};
    // The same detail the retirement commands show after the reason.
    if (v.reason) out.reason_detail = fmt::format("{} failed for {}: {}", v.cause->operation, v.cause->subject, v.cause->error);
  }
  out.identity = v.identity;
  out.branch = v.branch;
  out.tip = v.tip;
  out.base = v.base;
  if (v.proof) out.proof = proof_of(*v.proof);
  out.content_free_commits = v.content_free_commits;
  if (v.superseded_by) {
    out.superseded_by = vcs::SupersededBy{v.superseded_by->branch, v.superseded_by->landing,
                                          LabelMap(v.superseded_by->labels.begin(), v.superseded_by->labels.end())};
  }
  out.differing_paths = v.differing_paths;
  for (const auto& h : v.holders) out.holders.push_back(vcs::RetirementHolder{std::string(records::word(h.kind)), h.location});
  return out;
}

RecoverableEvidence::RecoverableEvidence() = default;
RecoverableEvidence::~RecoverableEvidence() = default;

std::vector<vcs::StreamSummary> RecoverableEvidence::read_event_streams() const { return journal_.read_event_streams(); }

std::optional<std::string> RecoverableEvidence::latest_merge_record_for_branch(
    const std::string& identity, const std::string& branch, const std::optional<std::string>& token) const {
  return journal_.latest_merge_record_for_branch(identity, branch, token);
}

std::optional<std::string> RecoverableEvidence::latest_landing_for_branch(
    const std::string& identity, const std::string& branch, const std::optional<std::string>& token) const {
  return journal_.latest_landing_for_branch(identity, branch, token);
}

Result<std::optional<std::string>> RecoverableEvidence::merged_head(const std::string& identity,
                                                                    const std::string& change_url) const {
  static const host::GithubHostFactory hosts;
  std::lock_guard<std::mutex> lock(heads_mutex_);
  const auto key = std::make_pair(identity, change_url);
  if (auto known = heads_.find(key); known != heads_.end()) return known->second;
  return heads_.emplace(key, status::reported_merged_head(identity, change_url, hosts)).first->second;
}

std::optional<vcs::PreservedRecord> RecoverableEvidence::newest_branch_record(
    const std::string& identity, const std::string& branch, const std::optional<std::string>& token) const {
  return journal_.newest_branch_record(identity, branch, token);
}

std::optional<std::string> RecoverableEvidence::unmerged_change_for_branch(
    const std::string& identity, const std::string& branch, const std::optional<std::string>& token) const {
  return journal_.unmerged_change_for_branch(identity, branch, token);
}

std::optional<std::string> RecoverableEvidence::superseding_branch(const std::string& identity,
                                                                   const std::string& branch) const {
  return journal_.superseding_branch(identity, branch);
}

Result<void> RecoverableEvidence::take_census(const std::string& identity) const {
  std::lock_guard lock(mutex_);
  if (censuses_.count(identity)) return {};
  if (!context_) context_ = open_context();
  if (!context_->ok()) return context_->error();
  const RetirementContext& context = context_->value();
  const CensusInputs inputs{context.registry, context.session_records, context.streams, context.trailer_keys};
  // Judged against what the origin holds, as retiring it would be; an origin that cannot be asked
  // leaves the judgement to the base as last fetched. A base the origin's HEAD does not name is
  // not named the second time either.
  KORVEL_TRY_ASSIGN(Census census, retire::take_census(inputs, identity, CensusReach::Ask));
  if (census.failure && census.base && !census.base_tip) {
    KORVEL_TRY_ASSIGN(Census fetched_view, retire::take_census(inputs, identity, CensusReach::None));
    census = std::move(fetched_view);
  }
  census.streams_unlisted = context.streams_unlisted;
  censuses_.emplace(identity, std::make_unique<Holding>(std::move(census)));
  return {};
}

std::optional<std::string> RecoverableEvidence::origin_base_tip(const std::string& identity) const {
  std::lock_guard lock(mutex_);
  auto found = censuses_.find(identity);
  if (found == censuses_.end()) return std::nullopt;
  const Census& census = found->second->census;
  if (census.origin_listing.kind != OriginListing::Kind::Listed) return std::nullopt;
  return census.base_tip;
}

std::optional<vcs::Retirement> RecoverableEvidence::judge_branch(const std::string& identity,
                                                                 const std::string& branch) const {
  Holding* holding = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto found = censuses_.find(identity);
    if (found == censuses_.end()) return std::nullopt;
    holding = found->second.get();
  }
  std::lock_guard judging(holding->judging);
  const BranchCopies copies = branch_copies(holding->census, branch, /*ask_origin=*/false, /*afresh=*/false);
  const JudgedBranch judged = retire::judge_branch(holding->census, branch, copies, judging_only_options());
  return report_retirement_of(judged.retirement);
}

}  // namespace korvel::retire
