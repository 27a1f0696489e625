#include "retire/evidence.hpp"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "change_describe/change_describe.hpp"
#include "git/git_text.hpp"
#include "git/touched_paths.hpp"
#include "git/verbs.hpp"
#include "native_objects/path_key.hpp"
#include "retire/retirement_vocabulary.hpp"
#include "status/branch_records.hpp"
#include "workspace/session_base.hpp"

namespace korvel::retire {

namespace fs = std::filesystem;
using records::UnknownCause;

LandingFacts recorded_landing_facts(const std::vector<records::fold::Recorded>& streams,
                                    const std::vector<workspace::Record>& sessions, std::string_view identity,
                                    std::string_view branch) {
  std::optional<std::string> token;
  if (const workspace::Record* r = workspace::pick_session_record(sessions, identity, branch)) token = r->token;
  status::MergeRecords recorded = status::latest_merge_record_for_branch(streams, identity, branch, token);
  LandingFacts facts;
  facts.recorded_change = recorded.change_address;
  facts.newest_merge = recorded.merged;
  if (facts.recorded_change && facts.newest_merge && facts.newest_merge->change && facts.newest_merge->head &&
      facts.newest_merge->change->text == facts.recorded_change->href())
    facts.merged_change =
        MergedChangeFact{*facts.recorded_change, facts.newest_merge->head->text, facts.newest_merge->commit.text};
  return facts;
}

git::RepoPair evidence_repository(const EvidenceScope& scope, const fs::path& repository) {
  if (!scope.objects_dir || native_objects::same_path(repository, scope.checkout)) return git::RepoPair(repository);
  return git::RepoPair(repository, scope.objects_dir);
}

namespace {

// Whether the commit has a second parent.
Result<bool> is_merge_commit(const git::RepoPair& repo, const std::string& commit) {
  KORVEL_TRY_ASSIGN(auto out, git::rev_parse_verify_quiet_in(repo, commit + "^2^{commit}"));
  return out.code == 0;
}

std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string trimmed(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  auto b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

// Every commit of candidate..tip changes nothing, candidate itself left out. A commit without
// a first parent, or with a second one, carries content.
Result<bool> only_content_free_since(const git::RepoPair& repo, const std::string& candidate, const std::string& tip) {
  KORVEL_TRY_ASSIGN(auto listed, git::list_range_reverse_checked_in(repo, candidate + ".." + tip));
  for (const std::string& c : output_lines(listed.out)) {
    if (c == candidate) continue;
    KORVEL_TRY_ASSIGN(auto parent, git::rev_parse_verify_in(repo, c + "^1^{commit}"));
    if (parent.code != 0) return false;
    KORVEL_TRY_ASSIGN(bool merge, is_merge_commit(repo, c));
    if (merge) return false;
    const std::string p = trimmed(parent.out);
    KORVEL_TRY_ASSIGN(auto trees, git::rev_parse_checked_in(repo, {c + "^{tree}", p + "^{tree}"}));
    auto lines = output_lines(trees.out);
    if (lines.size() < 2 || lines[0] != lines[1]) return false;
  }
  return true;
}

// Whether `carrier` holds the branch's own changes: every path any commit of the branch changed
// since the merge base reads in `carrier` as it reads at the tip (a change undone later counts). A trailer is only a claim; this is what
// makes it a proof.
Result<bool> carries_branch_content(const git::RepoPair& repo, const std::optional<std::string>& merge_base,
                                    const std::string& tip, const std::string& carrier) {
  if (!merge_base) {
    KORVEL_TRY_ASSIGN(auto paths, git::changed_paths(repo, carrier, tip));
    return paths.empty();
  }
  KORVEL_TRY_ASSIGN(auto changed, git::touched_paths(repo, *merge_base, tip));
  if (changed.empty()) return true;
  KORVEL_TRY_ASSIGN(auto differing, git::changed_paths_under(repo, tip, carrier, changed));
  return differing.empty();
}

// Whether the merge a change request made is in the base and holds the branch's work: the merge
// commit is the base tip or one of its ancestors, and it either has the work's commits in its
// history or (a squash, a rebase) carries the branch's content. A merge the base no longer holds,
// after the base was rewound, proves nothing.
Result<bool> merge_reached_base(const git::RepoPair& repo, const MergedChangeFact& merged,
                                const std::optional<std::string>& merge_base, const std::string& effective,
                                const std::string& tip, const std::string& base_tip) {
  if (merged.commit.empty()) return false;
  KORVEL_TRY_ASSIGN(bool in_base, git::object_exists_and_ancestor(repo, merged.commit, base_tip));
  if (!in_base) return false;
  KORVEL_TRY_ASSIGN(bool merged_in, git::object_exists_and_ancestor(repo, effective, merged.commit));
  if (merged_in) return true;
  return carries_branch_content(repo, merge_base, tip, merged.commit);
}

constexpr std::size_t kManyCandidates = 16;

struct Candidate {
  std::string landed;   // the commit the trailer names
  std::string carrier;  // the base commit whose message carries the trailer
};

}  // namespace

Result<git::ContentFreeWalk> content_free_walk(const git::RepoPair& repo, const std::string& tip,
                                               const std::optional<std::string>& stop) {
  KORVEL_TRY_ASSIGN(git::ContentFreeWalk walk, git::first_parent_trees(repo, tip, stop));
  for (std::size_t k = 0; k < walk.content_free.size(); ++k) {
    KORVEL_TRY_ASSIGN(bool merge, is_merge_commit(repo, walk.content_free[k]));
    if (merge) {
      walk.reached = walk.content_free[k];
      walk.content_free.resize(k);
      break;
    }
  }
  return walk;
}

LandingEvidenceResult landing_evidence(const EvidenceScope& scope, const std::string& base_tip,
                                       const std::vector<EvidenceCopy>& copies, const LandingFacts& facts,
                                       const RepositoryFinder& find_repository) {
  std::vector<CopyEvidence> out;
  for (std::size_t index = 0; index < copies.size(); ++index) {
    const EvidenceCopy& copy = copies[index];
    std::optional<fs::path> repository = find_repository(copy);
    if (!repository)
      return UnknownCause{"judge", copy.holder.location, fmt::format("no repository on this host has its commit {}", copy.tip)};
    const git::RepoPair repo = evidence_repository(scope, *repository);
    auto cause = [&](const Error& e) { return cause_from_error("judge", *repository, e); };

    CopyEvidence ev;
    ev.copy = index;
    ev.holder = copy.holder;
    ev.tip = copy.tip;

    auto base = git::merge_base(repo, base_tip, copy.tip);
    if (!base.ok()) return cause(base.error());
    if (*base && **base == copy.tip) {
      ev.contained = true;
      out.push_back(std::move(ev));
      continue;
    }
    ev.merge_base = *base;

    auto walk = content_free_walk(repo, copy.tip, ev.merge_base);
    if (!walk.ok()) return cause(walk.error());
    ev.content_free_commits = walk->content_free;
    const std::string effective = walk->reached;

    // Of the base's messages since the fork, only those that may carry a landing trailer.
    std::vector<git::LoggedCommit> base_messages;
    if (ev.merge_base) {
      git::MessageNeedles landing_trailer;
      landing_trailer.anywhere.push_back(scope.landed_trailer);
      auto logged = git::git_log_messages_matching(repo, *ev.merge_base, base_tip, landing_trailer);
      if (!logged.ok()) return cause(logged.error());
      base_messages = std::move(logged).value();
    }

    if (facts.merged_change) {
      auto held = git::object_exists_and_ancestor(repo, effective, facts.merged_change->head);
      if (!held.ok()) return cause(held.error());
      if (*held) {
        auto landed = merge_reached_base(repo, *facts.merged_change, ev.merge_base, effective, copy.tip, base_tip);
        if (!landed.ok()) return cause(landed.error());
        if (*landed)
          ev.proof = records::MergedChangeRequest{facts.merged_change->change_url.href(), facts.merged_change->head};
      }
    }

    bool recorded_in_base = false;
    if (!ev.proof) {
      std::vector<Candidate> candidates;
      for (const auto& m : base_messages)
        for (auto& id : change_describe::trailer_commit_ids(m.message, scope.landed_trailer))
          candidates.push_back({std::move(id), m.commit});
      if (facts.newest_merge) {
        const std::string& merge = facts.newest_merge->commit.text;
        auto in_base = git::object_exists_and_ancestor(repo, merge, base_tip);
        if (!in_base.ok()) return cause(in_base.error());
        recorded_in_base = *in_base;
        if (*in_base) {
          auto message = git::commit_message_checked_in(repo, merge);
          if (!message.ok()) return cause(message.error());
          for (auto& id : change_describe::trailer_commit_ids(message->out, scope.landed_trailer))
            candidates.push_back({std::move(id), merge});
        }
      }
      // Every landing since the fork is a candidate: with many, the tip's history is read once
      // for all of them rather than walked again for each.
      std::vector<bool> held;
      if (candidates.size() >= kManyCandidates) {
        std::vector<std::string> landed;
        for (const Candidate& c : candidates) landed.push_back(c.landed);
        auto answered = git::objects_exist_and_ancestors(repo, landed, copy.tip);
        if (!answered.ok()) return cause(answered.error());
        held = std::move(answered).value();
      }
      for (std::size_t k = 0; k < candidates.size(); ++k) {
        const Candidate& c = candidates[k];
        if (held.empty()) {
          auto in_tip = git::object_exists_and_ancestor(repo, c.landed, copy.tip);
          if (!in_tip.ok()) return cause(in_tip.error());
          if (!*in_tip) continue;
        } else if (!held[k]) {
          continue;
        }
        auto free = only_content_free_since(repo, c.landed, copy.tip);
        if (!free.ok()) return cause(free.error());
        if (!*free) continue;
        auto carried = carries_branch_content(repo, ev.merge_base, copy.tip, c.carrier);
        if (!carried.ok()) return cause(carried.error());
        if (!*carried) continue;
        // The proof names what landed: the base's commit that carries the work, which stays
        // whatever becomes of the branch, not the branch commit the trailer names.
        ev.proof = records::RecordedLanding{c.carrier};
        break;
      }
    }

    // The recorded landing itself, as status takes it: a branch synced with a base that had moved
    // on lands a commit the checkout's branch never held, so no trailer names its tip; the landing
    // still holds the work when merging the tip into it changes nothing.
    if (!ev.proof && recorded_in_base) {
      const std::string& merge = facts.newest_merge->commit.text;
      auto carried = git::detect_landing_by_merge_tree(repo, merge, copy.tip);
      if (!carried.ok()) return cause(carried.error());
      // A merge cannot see a change the branch made and a later commit undid (a path added and
      // deleted again): every path the branch touched that reads at the tip as it did where the
      // branch forked must also read the same on the base.
      if (*carried) {
        std::vector<std::string> undone;
        if (ev.merge_base) {
          auto touched = git::touched_paths(repo, *ev.merge_base, copy.tip);
          if (!touched.ok()) return cause(touched.error());
          auto net = git::changed_paths(repo, *ev.merge_base, copy.tip);
          if (!net.ok()) return cause(net.error());
          const std::set<std::string> changed(net->begin(), net->end());
          for (std::string& path : *touched)
            if (!changed.count(path)) undone.push_back(std::move(path));
        } else {
          auto later = git::touched_paths(repo, merge, copy.tip);
          if (!later.ok()) return cause(later.error());
          undone = std::move(later).value();
        }
        if (!undone.empty()) {
          auto differ = git::changed_paths_under(repo, copy.tip, base_tip, undone);
          if (!differ.ok()) return cause(differ.error());
          *carried = differ->empty();
        }
      }
      if (*carried) ev.proof = records::RecordedLanding{merge};
    }

    if (!ev.proof) {
      std::vector<std::string> differing;
      if (ev.merge_base) {
        // Every path any commit of the branch touched, not only the net difference: a commit
        // that undid part of what landed is work the base does not hold.
        auto changed = git::touched_paths(repo, *ev.merge_base, copy.tip);
        if (!changed.ok()) return cause(changed.error());
        if (!changed->empty()) {
          auto under = git::changed_paths_under(repo, copy.tip, base_tip, *changed);
          if (!under.ok()) return cause(under.error());
          differing = std::move(under).value();
        }
      } else {
        auto changed = git::changed_paths(repo, base_tip, copy.tip);
        if (!changed.ok()) return cause(changed.error());
        differing = std::move(changed).value();
      }
      if (differing.empty()) ev.proof = records::ContentIdentical{base_tip};
      else ev.differing_paths = std::move(differing);
    }
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace korvel::retire
