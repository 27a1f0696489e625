#include "retire/verdict_cache.hpp"

#include "cli/grammar.hpp"
#include "retire/conclusion.hpp"
#include "status/branch_records.hpp"
#include "workspace/session_base.hpp"

namespace korvel::retire {

namespace fs = std::filesystem;
using records::KeepReason;
using records::RetirementClass;
using records::UnknownCause;

namespace {

std::optional<std::string> chosen_session(const JudgeCensus& census, const std::string& branch) {
  if (const workspace::Record* r = workspace::pick_session_record(census.session_records, census.identity, branch))
    return r->token;
  return std::nullopt;
}

// Whether what the journals hold about the branch was read whole, so that a key can speak for it.
bool streams_read_whole(const JudgeCensus& census, const std::string& branch, const std::optional<std::string>& session) {
  if (census.streams_unlisted) return false;
  for (const auto& s : census.streams)
    if (s.gaps && (!s.identity || !s.branch)) return false;
  for (const auto& s : status::summaries_for_branch(census.streams, census.identity, branch, session))
    if (s.get().gaps) return false;
  return true;
}

std::vector<EvidenceCopy> evidence_copies(const JudgeCensus& census, const std::vector<JudgeCopy>& copies) {
  std::vector<EvidenceCopy> out;
  for (const JudgeCopy& c : copies) out.push_back({holder_of(census, c), c.tip});
  return out;
}

ConsultScope consult_scope(const JudgeCensus& census) {
  return {census.identity, &census.streams, &census.session_records, census.registry, evidence_scope(census)};
}

ConsultOptions consult_options(const JudgeOptions& options) {
  return {options.hosts, options.record_reported_landing, options.record_reported_merge};
}

LandingEvidenceResult evidence_for(const JudgeCensus& census, const std::string& base_tip,
                                   const std::vector<JudgeCopy>& copies, const LandingFacts& facts,
                                   const JudgeOptions& options) {
  const std::vector<EvidenceCopy> listed = evidence_copies(census, copies);
  return landing_evidence(evidence_scope(census), base_tip, listed, facts, [&](const EvidenceCopy& c) {
    const std::size_t index = static_cast<std::size_t>(&c - listed.data());
    return repository_holding_copy(census, copies.at(index), options);
  });
}

std::optional<MergedChange> merge_of(const retire::MergedAnswer& a) {
  if (const auto* answered = std::get_if<Answered<std::optional<MergedChange>>>(&a)) return answered->value;
  return std::nullopt;
}

bool same_answers(const HostAnswer& stored, const HostAnswer& now) {
  if (merge_of(stored.merged) != merge_of(now.merged)) return false;
  if (stored.open.index() != now.open.index()) return false;
  if (const auto* a = std::get_if<Answered<OpenState>>(&stored.open))
    return a->value == std::get<Answered<OpenState>>(now.open).value;
  return true;
}

bool failed(const HostAnswer& a) {
  return std::holds_alternative<Failed>(a.merged) || std::holds_alternative<Failed>(a.open);
}

HostConsultation consult_again(const JudgeCensus& census, const std::string& branch, const std::vector<JudgeCopy>& copies,
                               const JudgeOptions& options) {
  LandingFacts facts = recorded_landing_facts(census.streams, census.session_records, census.identity, branch);
  std::optional<fs::path> repository;
  std::string tip;
  if (!copies.empty()) {
    repository = repository_holding_copy(census, copies.front(), options);
    tip = copies.front().tip;
  }
  return change_request_evidence(consult_scope(census), branch, facts, tip, repository, consult_options(options),
                                 std::nullopt);
}

Verdict derive(const JudgeCensus& census, const std::string& branch, const std::string& base_tip,
               const std::vector<JudgeCopy>& copies, const JudgeOptions& options, const std::optional<HostAnswer>& known,
               std::string& why) {
  Verdict v;
  v.host = HostAnswer{NotAsked{}, NotAsked{}};
  LandingFacts facts = recorded_landing_facts(census.streams, census.session_records, census.identity, branch);
  auto first = evidence_for(census, base_tip, copies, facts, options);
  if (auto* c = std::get_if<UnknownCause>(&first)) {
    v.retirement = kept_verdict(census, branch, copies, KeepReason::Unknown, *c);
    return v;
  }
  std::vector<CopyEvidence> evidence = std::get<std::vector<CopyEvidence>>(std::move(first));
  // Nothing of the branch outside the base: keeping it loses nothing, while deleting it would
  // take a long-lived branch that is only momentarily behind its base off the origin.
  if (std::all_of(evidence.begin(), evidence.end(), [](const CopyEvidence& e) { return e.contained; })) {
    v.retirement = kept_verdict(census, branch, copies, KeepReason::IsBase);
    return v;
  }

  if (facts.recorded_change) {
    const bool unproven = std::any_of(evidence.begin(), evidence.end(), [](const CopyEvidence& e) {
      return !e.contained && !(e.proof && std::holds_alternative<records::MergedChangeRequest>(*e.proof));
    });
    if (!facts.merged_change || unproven) {
      std::optional<fs::path> repository = repository_holding_copy(census, copies.front(), options);
      HostConsultation consulted = change_request_evidence(consult_scope(census), branch, facts, copies.front().tip,
                                                           repository, consult_options(options), known);
      v.host = consulted.answer;
      v.consulted = true;
      if (auto* c = std::get_if<UnknownCause>(&consulted.outcome)) {
        v.retirement = kept_verdict(census, branch, copies, KeepReason::Unknown, *c);
        return v;
      }
      if (auto* r = std::get_if<KeepReason>(&consulted.outcome)) {
        v.retirement = kept_verdict(census, branch, copies, *r);
        return v;
      }
    }
  }
  v.reached = Reached::Concluded;
  if (facts.updated_by_host) {
    auto again = evidence_for(census, base_tip, copies, facts, options);
    if (auto* c = std::get_if<UnknownCause>(&again)) {
      v.retirement = kept_verdict(census, branch, copies, KeepReason::Unknown, *c);
      return v;
    }
    evidence = std::get<std::vector<CopyEvidence>>(std::move(again));
  }
  auto concluded = supersession_evidence(census, branch, base_tip, copies, evidence, options);
  if (auto* c = std::get_if<UnknownCause>(&concluded)) v.retirement = kept_verdict(census, branch, copies, KeepReason::Unknown, *c);
  else {
    Conclusion& concluded_as = std::get<Conclusion>(concluded);
    v.retirement = std::move(concluded_as.retirement);
    why = std::move(concluded_as.why);
  }
  return v;
}

bool storable(const Verdict& v) {
  if (v.retirement.reason == KeepReason::Unknown) return false;
  return !failed(v.host);
}

}  // namespace

retire::Key verdict_key(const JudgeCensus& census, const std::string& branch, const JudgeCopies& copies,
                         const JudgeOptions& options) {
  retire::Key key;
  key.identity = census.identity;
  key.branch = branch;
  key.base = census.base.value_or("");
  key.base_tip = census.base_tip.value_or("");
  for (const JudgeCopy& c : copies.copies) {
    const records::BranchHolder h = holder_of(census, c);
    key.copies.push_back({h.kind, h.location, c.tip});
  }
  for (const UnknownCause& p : copies.problems) key.unreadable.push_back(p.subject + ": " + p.error);
  key.session = chosen_session(census, branch);
  std::vector<records::fold::Recorded> spoken;
  // Every summary the landing facts may read, by name or by its labels.
  for (const auto& s : status::summaries_for_branch(census.streams, census.identity, branch, key.session))
    spoken.push_back(s.get());
  key.records = records::fold::records_digest(spoken);
  key.landed_trailer = census.landed_trailer;
  key.asking = options.hosts ? retire::AnswerSource::Host : retire::AnswerSource::Records;
  return key;
}

CachedVerdict cached_verdict(const JudgeCensus& census, const std::string& branch, const std::string& base,
                             const std::string& base_tip, const JudgeCopies& copies, const JudgeOptions& options) {
  (void)base;
  const bool keeps = options.store && streams_read_whole(census, branch, chosen_session(census, branch));
  if (!keeps) {
    CachedVerdict out;
    out.verdict = derive(census, branch, base_tip, copies.copies, options, std::nullopt, out.why);
    return out;
  }

  const retire::Key key = verdict_key(census, branch, copies, options);
  const fs::path file = retire::verdict_file(options.store->dir, census.identity, branch);
  std::optional<HostAnswer> known;
  if (auto stored = retire::load_verdict_record(file); stored && retire::is_current(*stored, key, cli::kVersion)) {
    const AnyRetirement& r = stored->verdict.retirement;
    const std::string first_tip = copies.copies.empty() ? std::string() : copies.copies.front().tip;
    bool reuse = r.identity == census.identity && r.branch == branch && r.base == key.base && r.tip == first_tip &&
                 r.holders == holders_of(census, copies.copies);
    if (reuse && stored->verdict.consulted) {
      HostConsultation now = consult_again(census, branch, copies.copies, options);
      if (failed(now.answer) || !same_answers(stored->verdict.host, now.answer)) {
        reuse = false;
        known = now.answer;
      }
    }
    if (reuse) return {stored->verdict, VerdictDerivation::Reused};
  }
  CachedVerdict out;
  out.verdict = derive(census, branch, base_tip, copies.copies, options, known, out.why);
  // A stored verdict carries no explanation, so one that needs it is derived each time.
  if (out.why.empty() && storable(out.verdict)) retire::store_verdicts(*options.store, key, out.verdict);
  return out;
}

}  // namespace korvel::retire
