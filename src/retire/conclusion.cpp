#include "retire/conclusion.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "change_describe/change_describe.hpp"
#include "change_url/change_url.hpp"
#include "git/history.hpp"
#include "git/touched_paths.hpp"
#include "git/verbs.hpp"
#include "status/branch_records.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"

namespace korvel::retire {

namespace fs = std::filesystem;
using records::KeepReason;
using records::RetirementClass;
using records::UnknownCause;

namespace {

std::string landing_of(const status::Supersession& s) {
  if (const auto* c = std::get_if<records::fold::CommitLanding>(&s.landing)) return c->commit.text;
  return std::get<records::fold::ChangeLanding>(s.landing).url.text;
}

std::optional<std::string> commit_of(const git::RepoPair& repo, const std::string& revision) {
  auto out = git::rev_parse_verify_quiet_in(repo, revision + "^{commit}");
  if (!out.ok() || out->code != 0) return std::nullopt;
  std::string id = out->out;
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  if (id.empty()) return std::nullopt;
  return id;
}

// The paths the retry is shown to have changed: those the landing commit brought into the base
// (a squash's, a merge's whole side), and those of the retry's own branch where this repository
// still holds it outside the base. What cannot be shown is left out, so that a path counts as
// replaced only when the retry really touched it.
Result<std::set<std::string>> retry_paths(const git::RepoPair& repo, const std::string& base_tip,
                                          const std::string& retry, const std::string& landing) {
  std::set<std::string> paths;
  if (auto parent = commit_of(repo, landing + "^1")) {
    KORVEL_TRY_ASSIGN(auto landed, git::touched_paths(repo, *parent, landing));
    paths.insert(landed.begin(), landed.end());
  }
  for (const std::string& ref : {"refs/heads/" + retry, "refs/remotes/origin/" + retry}) {
    auto tip = commit_of(repo, ref);
    if (!tip) continue;
    KORVEL_TRY_ASSIGN(auto fork, git::merge_base(repo, *tip, base_tip));
    if (!fork || *fork == *tip) continue;
    KORVEL_TRY_ASSIGN(auto own, git::touched_paths(repo, *fork, *tip));
    paths.insert(own.begin(), own.end());
  }
  return paths;
}

}  // namespace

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
    return Conclusion{std::move(answer), {}};
  }
  answer.differing_paths.assign(differing.begin(), differing.end());

  const JudgeCopy& copy = copies.at(first_unproven->copy);
  std::optional<fs::path> repository = repository_holding_copy(census, copy, options);
  // The landing evidence stops first when no repository holds a tip; without one nothing can be
  // shown to have superseded the work.
  if (!repository) return Conclusion{std::move(answer), {}};
  const git::RepoPair repo = evidence_repository(evidence_scope(census), *repository);
  auto cause = [&](const Error& e) { return cause_from_error("supersession", *repository, e); };
  // A supersession that reached the base but left some of the branch's work untouched: what the
  // keep says.
  std::string untouched_why;

  const auto recorded = status::branch_superseded_records(census.streams, census.identity, branch);
  for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
    bool holds = false;
    std::string landed_commit;
    if (const auto* commit = std::get_if<records::fold::CommitLanding>(&it->landing)) {
      auto in_base = git::object_exists_and_ancestor(repo, commit->commit.text, base_tip);
      if (!in_base.ok()) return cause(in_base.error());
      holds = *in_base;
      landed_commit = commit->commit.text;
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
        auto named = change_describe::message_names_change(*messages, *parsed, it->superseded_by);
        holds = named.has_value();
        if (named) landed_commit = *named;
      }
    }
    if (holds) {
      // The retry replaced the branch's work only where it changed the same paths; a path the
      // branch changed that still differs from the base and that the retry never touched is
      // work nothing else holds.
      auto replaced = retry_paths(repo, base_tip, it->superseded_by, landed_commit);
      if (!replaced.ok()) return cause(replaced.error());
      std::vector<std::string> only;
      for (const std::string& path : answer.differing_paths)
        if (!replaced->count(path)) only.push_back(path);
      if (!only.empty()) {
        if (untouched_why.empty())
          untouched_why = fmt::format(
              "recorded as superseded by {}, which landed at {}, but {} changes {}, which {} never touched: that work "
              "would be lost with it",
              text::quoted(it->superseded_by), landing_of(*it), text::quoted(branch), text::list_at_most_ten(only),
              text::quoted(it->superseded_by));
        continue;
      }
      answer.klass = RetirementClass::SupersededWithChanges;
      answer.reason.reset();
      answer.superseded_by = records::SupersededBy{it->superseded_by, landing_of(*it), it->labels};
      return Conclusion{std::move(answer), {}};
    }
  }
  return Conclusion{std::move(answer), std::move(untouched_why)};
}

}  // namespace korvel::retire
