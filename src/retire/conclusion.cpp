#include "retire/conclusion.hpp"

#include <algorithm>
#include <set>

#include "change_describe/change_describe.hpp"
#include "change_url/change_url.hpp"
#include "status/branch_records.hpp"

namespace korvel::retire {

namespace fs = std::filesystem;
using records::KeepReason;
using records::RetirementClass;
using records::UnknownCause;

ConclusionResult supersession_evidence(const JudgeCensus& census, const std::string& branch, const std::string& base_tip,
                                       const std::vector<JudgeCopy>& copies, const std::vector<CopyEvidence>& evidence,
                                       const JudgeOptions& options) {
  std::vector<std::string> content_free;
  std::set<std::string> differing;
  const CopyEvidence* first_unproven = nullptr;
  std::optional<records::RetirementProof> first_proof;
  for (const CopyEvidence& ev : evidence) {
    for (const std::string& c : ev.content_free_commits)
      if (std::find(content_free.begin(), content_free.end(), c) == content_free.end()) content_free.push_back(c);
    if (ev.contained) continue;
    if (!ev.proof) {
      differing.insert(ev.differing_paths.begin(), ev.differing_paths.end());
      if (!first_unproven) first_unproven = &ev;
    } else if (!first_proof) {
      first_proof = ev.proof;
    }
  }

  AnyRetirement answer = kept_verdict(census, branch, copies, KeepReason::UnmergedUniqueCommits);
  answer.content_free_commits = content_free;

  if (!first_unproven) {
    answer.klass = RetirementClass::Retirable;
    answer.reason.reset();
    answer.proof = first_proof ? *first_proof : records::RetirementProof(records::ContentIdentical{base_tip});
    return answer;
  }
  answer.differing_paths.assign(differing.begin(), differing.end());

  const JudgeCopy& copy = copies.at(first_unproven->copy);
  std::optional<fs::path> repository = repository_holding_copy(census, copy, options);
  // The landing evidence stops first when no repository holds a tip; without one nothing can be
  // shown to have superseded the work.
  if (!repository) return answer;
  const git::RepoPair repo = evidence_repository(evidence_scope(census), *repository);
  auto cause = [&](const Error& e) { return cause_from_error("supersession", *repository, e); };

  const auto recorded = status::branch_superseded_records(census.streams, census.identity, branch);
  for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
    bool holds = false;
    if (const auto* commit = std::get_if<records::fold::CommitLanding>(&it->landing)) {
      auto in_base = git::object_exists_and_ancestor(repo, commit->commit.text, base_tip);
      if (!in_base.ok()) return cause(in_base.error());
      holds = *in_base;
    } else {
      const auto& change = std::get<records::fold::ChangeLanding>(it->landing);
      std::optional<std::string> fork = first_unproven->merge_base;
      if (!fork) {
        auto mb = git::merge_base(repo, base_tip, copy.tip);
        if (!mb.ok()) return cause(mb.error());
        fork = *mb;
      }
      auto parsed = change_url::parse(change.url.text);
      if (fork && parsed.ok()) {
        auto messages = git::git_log_messages_matching(repo, *fork, base_tip,
                                                       change_describe::change_needles(*parsed, it->superseded_by));
        if (!messages.ok()) return cause(messages.error());
        holds = change_describe::message_names_change(*messages, *parsed, it->superseded_by).has_value();
      }
    }
    if (holds) {
      answer.klass = RetirementClass::SupersededWithChanges;
      answer.reason.reset();
      std::string landing = std::holds_alternative<records::fold::CommitLanding>(it->landing)
                                ? std::get<records::fold::CommitLanding>(it->landing).commit.text
                                : std::get<records::fold::ChangeLanding>(it->landing).url.text;
      answer.superseded_by = records::SupersededBy{it->superseded_by, landing, it->labels};
      return answer;
    }
  }
  return answer;
}

}  // namespace korvel::retire
