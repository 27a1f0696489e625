#include "status/landing_status.hpp"

#include "git/history.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "git/verbs.hpp"
#include "native_refs/native_refs.hpp"
#include "text/text.hpp"
#include "workspace/session_holder.hpp"

namespace korvel::status {

namespace {

bool is_ancestor_in(const std::filesystem::path& checkout, const std::string& commit, const std::string& of) {
  auto answer = git::object_exists_and_ancestor(git::RepoPair(checkout), commit, of);
  return answer.ok() && *answer;
}

const std::string& proof_commit(const records::RetirementProof& proof) {
  if (const auto* merged = std::get_if<records::MergedChangeRequest>(&proof)) return merged->head;
  if (const auto* recorded = std::get_if<records::RecordedLanding>(&proof)) return recorded->commit;
  return std::get<records::ContentIdentical>(proof).base_commit;
}

}  // namespace

std::optional<std::string> search_base_history(const std::filesystem::path& checkout, const std::string& base_ref,
                                               const std::string& pattern) {
  const auto native = native_refs::resolve_revision(checkout, base_ref);
  const std::string revision = native.kind == native_refs::RevisionAnswer::Kind::Commit ? native.id : base_ref;
  // The revision comes from records; --end-of-options keeps one beginning with "-" a revision.
  auto run = git::first_commit_mentioning(checkout, pattern, revision);
  if (!run.ok() || run->code != 0) return std::nullopt;
  const auto found = text::trim_white_space(run->out);
  if (found.empty()) return std::nullopt;
  return std::string(found);
}

std::optional<std::string> landing_commit_in_base(const std::filesystem::path& checkout, const std::string& base,
                                                  const std::vector<Recorded>& summaries, const WorkCandidate& work,
                                                  const std::optional<std::string>& session,
                                                  const std::optional<records::RetirementProof>& proof) {
  const std::string ref = git::remote_tracking_ref(checkout, base);
  auto recorded = latest_merge_record_for_branch(summaries, work.identity, work.branch, session);
  if (recorded.merged && is_ancestor_in(checkout, recorded.merged->commit.text, ref))
    return recorded.merged->commit.text;
  if (!proof) return std::nullopt;
  if (const auto* merged = std::get_if<records::MergedChangeRequest>(&*proof)) {
    std::string address = merged->change_url;
    while (!address.empty() && address.back() == '/') address.pop_back();
    const auto slash = address.rfind('/');
    const std::string number = slash == std::string::npos ? address : address.substr(slash + 1);
    if (auto hit = search_base_history(checkout, ref, "(#" + number + ")")) return hit;
    return search_base_history(checkout, ref, merged->change_url);
  }
  if (const auto* landed = std::get_if<records::RecordedLanding>(&*proof)) {
    if (is_ancestor_in(checkout, landed->commit, ref)) return landed->commit;
    // A proof recorded before it named the base's commit names the branch commit that landed.
    return search_base_history(checkout, ref, landed->commit);
  }
  return std::get<records::ContentIdentical>(*proof).base_commit;
}

std::optional<LandingStatus> landing_by_retirement(const WorkCandidate& work, const std::filesystem::path& checkout,
                                                   const std::string& base, const std::vector<Recorded>& summaries,
                                                   const std::optional<std::string>& session,
                                                   const RecordedRetirement& retirement) {
  auto commit = landing_commit_in_base(checkout, base, summaries, work, session, retirement.proof);
  if (!retirement.proof || retirement.klass != records::RetirementClass::Retirable) return std::nullopt;
  LandingStatus out;
  out.state = records::LandingState::Yes;
  records::LandingEvidence evidence;
  evidence.tier = records::EvidenceTier::Retired;
  evidence.commit = commit ? *commit : proof_commit(*retirement.proof);
  evidence.proof = retirement.proof;
  out.evidence = std::move(evidence);
  return out;
}

bool merge_in_base(const std::filesystem::path& checkout, const std::string& base,
                   const fold::RecordedLanding& merged) {
  const std::string ref = git::remote_tracking_ref(checkout, base);
  auto tip = git::resolve_commit(checkout, ref);
  if (!tip) return false;
  return is_ancestor_in(checkout, merged.commit.text, *tip);
}

void confirm_recorded_copy(BranchRecords& records, const std::filesystem::path& checkout, const std::string& base) {
  if (!records.merged || records.merged->head) return;
  if (!merge_in_base(checkout, base, *records.merged)) records.merged.reset();
}

LandingStatus landing_of_chosen_copy(const change_describe::LandingStanding& standing) {
  namespace cd = change_describe;
  auto evidence_of = [](const cd::LandingEvidence& e) {
    records::LandingEvidence out;
    if (const auto* r = std::get_if<cd::RecordedLanding>(&e)) {
      out.tier = records::EvidenceTier::RecordedLanding;
      out.commit = r->commit;
    } else if (const auto* c = std::get_if<cd::ChangeRequestInBase>(&e)) {
      out.tier = records::EvidenceTier::ChangeRequest;
      out.commit = c->commit;
      out.change_url = c->url.canonical();
    } else {
      out.tier = records::EvidenceTier::Trailer;
      out.commit = std::get<cd::LandingTrailer>(e).commit;
    }
    return out;
  };
  LandingStatus out;
  if (const auto* landed = std::get_if<cd::Landed>(&standing)) {
    out.state = records::LandingState::Yes;
    out.evidence = evidence_of(landed->evidence);
  } else if (const auto* part = std::get_if<cd::LandedInPart>(&standing)) {
    out.state = records::LandingState::InPart;
    out.evidence = evidence_of(part->evidence);
    out.unlanded = part->unlanded;
  } else if (std::holds_alternative<cd::Unlanded>(standing)) {
    out.state = records::LandingState::No;
  } else {
    out.state = records::LandingState::Unknown;
  }
  return out;
}

SessionEntry session_entry(const workspace::Record& record) {
  SessionEntry out;
  out.token = record.token;
  out.base = record.base;
  out.clone = record.clone;
  out.worktree = record.worktree;
  out.state = record.state == workspace::SessionState::Open ? records::SessionState::Open
                                                            : records::SessionState::Closed;
  const auto holder = workspace::session_holder(record);
  out.liveness = holder.stale ? records::Liveness::Stale : records::Liveness::Live;
  return out;
}

}  // namespace korvel::status
