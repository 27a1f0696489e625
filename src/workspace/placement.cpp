#include "workspace/placement.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "git/history.hpp"
#include "git/merge.hpp"
#include "git/rebase_onto.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "git/verbs.hpp"
#include "policy/rules.hpp"
#include "shell_words/shell_words.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"

namespace korvel::workspace {

namespace fs = std::filesystem;

namespace {



void print_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

bool has_change_base(const PlacementRequest& r) {
  return r.origin_default_branch && *r.origin_default_branch != r.base;
}

Result<std::optional<std::string>> cut_fresh(const PlacementRequest& r, const std::string& start) {
  KORVEL_TRY(git::refuse_option_word(r.branch, "branch"));
  KORVEL_TRY(git::refuse_option_word(start, "revision"));
  if (r.existing_worktree) {
    KORVEL_TRY(git::checkout_new_branch_checked(r.worktree, r.branch, start));
  } else {
    KORVEL_TRY(git::worktree_add_new_branch_checked(r.clone, r.branch, r.worktree, start));
  }
  if (!has_change_base(r)) return std::optional<std::string>{};
  KORVEL_TRY_ASSIGN(std::string head, git::head_commit(r.worktree));
  return std::optional<std::string>(head);
}

// The copy a continued branch stands on: the one copy, or of two the one that carries the other.
Result<ContinuedCopy> choose_copy(const PlacementRequest& r) {
  const auto copies = r.continuation.copies();
  for (const auto& copy : copies) KORVEL_TRY(fetch_continued_copy(r.clone, copy, r.branch));
  if (copies.size() == 1) return copies.front();
  const ContinuedCopy& first = copies[0];
  const ContinuedCopy& second = copies[1];
  KORVEL_TRY_ASSIGN(bool second_in_first, git::is_ancestor(r.clone, second.tip, first.tip));
  if (second_in_first) return first;
  KORVEL_TRY_ASSIGN(bool first_in_second, git::is_ancestor(r.clone, first.tip, second.tip));
  if (first_in_second) return second;
  return diverged_copies_error(r.branch, first, second);
}

merge_path::BaseMerge from_policy(records::BaseMerge b) {
  return b == records::BaseMerge::Always ? merge_path::BaseMerge::Always : merge_path::BaseMerge::OnConflict;
}

merge_path::BaseMergeRequest decision_request(const fs::path& worktree, const std::string& start,
                                              const std::string& base, const std::string& branch,
                                              const std::string& identity, const merge_path::HostQuestion& hosts) {
  return merge_path::BaseMergeRequest{worktree, start, base, branch, identity, hosts};
}

}  // namespace

Result<void> fetch_continued_copy(const fs::path& clone, const ContinuedCopy& copy, const std::string& branch) {
  if (!copy.place) return ok();
  KORVEL_TRY_ASSIGN(bool fetched, git::fetch_refspec(clone, git::path_text(git::strip_verbatim_prefix(*copy.place)),
                                                     branch, kContinuedRef));
  if (fetched) return ok();
  // The copy was read a moment ago; a retirement (or anyone) may have deleted it since.
  const std::string place = git::path_text(*copy.place);
  const git::BranchTipProbe now = git::branch_tip_exact(*copy.place, branch);
  if (now.kind == git::BranchTipProbe::Kind::Missing) {
    return Error::InvalidInput(fmt::format(
        "branch {} left {} while this session was being opened \u2014 it was retired or deleted there meanwhile "
        "\u2014 so that copy cannot be continued, and nothing was opened. `korvel recoverable` shows where its work is; "
        "then {}",
        text::quoted(branch), place, kOpenRetryHint));
  }
  return Error::InvalidInput(fmt::format("git fetch {} +refs/heads/{}:{} failed in {}", place, branch, kContinuedRef,
                                         git::path_text(clone)));
}

std::string copy_place_name(const ContinuedCopy& copy) {
  return copy.place ? git::path_text(*copy.place) : std::string("origin");
}

Error diverged_copies_error(const std::string& branch, const ContinuedCopy& first, const ContinuedCopy& second) {
  std::string first_place = copy_place_name(first);
  return Error::InvalidInput(fmt::format(
      "branch {} stands at {} in {} and at {} on {}, and neither copy carries the other, so a session continuing it "
      "would have to leave one of them behind. Reconcile them where the branch is \u2014 `{}` brings origin's copy "
      "in as FETCH_HEAD, to merge or rebase onto the one that is there \u2014 and then {}",
      branch, first.tip, first_place, second.tip, copy_place_name(second),
      shell_words::command_line({"git", "-C", first_place, "fetch", "origin", branch}), kOpenRetryHint));
}

Result<std::optional<MergeConflict>> merge_start_point(const fs::path& worktree, const std::string& start,
                                                       const std::string& branch, const ContinuedCopy& continued,
                                                       const fs::path& publication_checkout, bool keep_conflicts) {
  if (keep_conflicts) {
    KORVEL_TRY_ASSIGN(auto stopped, git::merge_no_edit(worktree, start, fmt::format("Merge {} into {}", git::shown_ref_name(start), branch)));
    if (!stopped) return std::optional<MergeConflict>{};
    auto merge_head = git::resolve_commit(worktree, "MERGE_HEAD");
    if (!merge_head) {
      return Error::InvalidInput(fmt::format("the merge of {} into {} in {} stopped on a conflict but names no MERGE_HEAD",
                                             git::shown_ref_name(start), branch, git::path_text(worktree)));
    }
    return std::optional<MergeConflict>(MergeConflict{std::move(stopped->paths), *merge_head, continued.tip});
  }
  KORVEL_TRY_ASSIGN(auto conflict, git::rebase_onto(worktree, start, branch));
  if (!conflict) return std::optional<MergeConflict>{};
  std::string publication = git::path_text(publication_checkout);
  return Error::SyncConflict(fmt::format(
      "{0} conflicts with branch {1} in {2} at {3}, which is the copy in {4} this session would continue, so opening "
      "it would leave a conflict in a worktree nobody asked to resolve. The branch is untouched. Resolve the conflict "
      "on it \u2014 check it out in {5} and merge {0} into it \u2014 and open this session again, or land it as it "
      "stands with `{6}`",
      git::shown_ref_name(start), branch, text::list_at_most_ten(conflict->paths), continued.tip, copy_place_name(continued), publication,
      shell_words::command_line({"korvel", "publish-branch", branch, "--repo", publication})));
}

Result<merge_path::BaseMerge> base_merge_setting(const registry::Registry& registry,
                                                 const registry::ResolvedRepository& identity) {
  KORVEL_TRY_ASSIGN(policy::LoadedRules rules, policy::load_rules(registry));
  return from_policy(policy::policy_for_identity(rules.rules, rules.path, identity).base_merge);
}

Result<Placement> place_branch(const PlacementRequest& r) {
  const std::string start = start_point(r.clone, r.base);
  Placement placement;
  if (r.continuation.fresh()) {
    KORVEL_TRY_ASSIGN(placement.change_base, cut_fresh(r, start));
    return placement;
  }
  KORVEL_TRY_ASSIGN(ContinuedCopy copy, choose_copy(r));
  KORVEL_TRY(git::update_ref(r.clone, "refs/heads/" + r.branch, copy.tip));
  git::delete_ref(r.clone, kContinuedRef);
  // The branch is checked out only in the worktree, never in the clone's own work tree.
  KORVEL_TRY(git::detach_head_at(r.clone));
  if (r.existing_worktree) {
    KORVEL_TRY(git::refuse_option_word(r.branch, "branch"));
    KORVEL_TRY(git::checkout_branch_checked(r.worktree, r.branch));
  } else {
    KORVEL_TRY(git::add_worktree(r.clone, r.worktree, r.branch));
  }
  if (has_change_base(r)) {
    KORVEL_TRY_ASSIGN(auto merge_base, git::merge_base(r.clone, start, git::branch_ref(r.branch)));
    if (!merge_base) {
      return Error::InvalidInput(fmt::format("git merge-base {} {} failed: the two share no commit",
                                             git::shown_ref_name(start), r.branch));
    }
    placement.change_base = *merge_base;
  }
  if (r.skip_base_merge) return placement;
  KORVEL_TRY_ASSIGN(merge_path::BaseMerge setting, base_merge_setting(r.registry, r.identity));
  KORVEL_TRY_ASSIGN(merge_path::BaseMergeDecision decision,
                    merge_path::decide_base_merge(
                        setting, decision_request(r.worktree, start, r.base, r.branch, r.identity.identity, r.hosts)));
  placement.decision = decision;
  if (decision.decision == merge_path::BaseMergeDecision::Decision::Merged) {
    KORVEL_TRY_ASSIGN(placement.conflict,
                      merge_start_point(r.worktree, start, r.branch, copy, r.publication_checkout, r.keep_conflicts));
  }
  return placement;
}

Result<ResumeMerge> merge_base_on_resume(const registry::Registry& registry,
                                         const registry::ResolvedRepository& identity, const Record& record,
                                         bool keep_conflicts, const merge_path::HostQuestion& hosts) {
  const std::string start = start_point(record.clone, record.base);
  ResumeMerge outcome;
  if (record.stack_tip || !git::resolve_commit(record.clone, start)) {
    outcome.not_merged_because = fmt::format(
        "{} is a stacked base or one this session's clone does not name, so the publication's sync decides whether the "
        "branch is merged or replayed",
        record.base);
    return outcome;
  }
  KORVEL_TRY_ASSIGN(merge_path::BaseMerge setting, base_merge_setting(registry, identity));
  KORVEL_TRY_ASSIGN(merge_path::BaseMergeDecision decision,
                    merge_path::decide_base_merge(setting, decision_request(record.worktree, start, record.base,
                                                                            record.branch, record.identity, hosts)));
  if (decision.decision != merge_path::BaseMergeDecision::Decision::Merged) {
    outcome.decision = decision;
    return outcome;
  }
  if (setting == merge_path::BaseMerge::Always) {
    outcome.not_merged_because = fmt::format(
        "base_merge is always and a resumed session is not merged at open, so {} is merged by the publication's sync",
        git::shown_ref_name(start));
    return outcome;
  }
  KORVEL_TRY_ASSIGN(std::string head, git::head_commit(record.worktree));
  ContinuedCopy continued{head, record.worktree};
  outcome.decision = decision;
  KORVEL_TRY_ASSIGN(outcome.conflict, merge_start_point(record.worktree, start, record.branch, continued,
                                                        record.publication_checkout, keep_conflicts));
  return outcome;
}

std::string merge_in_progress_notice(const Record& record, const MergeConflict& conflict) {
  if (conflict.paths.empty())
    return fmt::format(
        "korvel: session {} opened with a merge in progress: {} is merged into branch {} with nothing left unmerged, "
        "and no commit concludes it. Conclude it in {} \u2014 commit the merge, or abandon it with `git merge "
        "--abort` \u2014 before publishing; publication refuses the session until then\n",
        record.token, conflict.merge_head, record.branch, git::path_text(record.worktree));
  return fmt::format(
      "korvel: session {} opened with a merge in progress: {} conflicts with branch {} in {}. Conclude it in {} \u2014 "
      "resolve, stage and commit the merge \u2014 before publishing; publication refuses the session until then\n",
      record.token, conflict.merge_head, record.branch, text::list_at_most_ten(conflict.paths),
      git::path_text(record.worktree));
}

void warn_merge_in_progress(const Record& record, const MergeConflict& conflict) {
  print_line(merge_in_progress_notice(record, conflict));
}

std::optional<std::string> base_not_carried_warning(const git::OriginRefresh& refresh, const std::string& base,
                                                    const fs::path& worktree, const fs::path& source_checkout) {
  if (refresh.kind != git::OriginRefresh::Kind::Diverged) return std::nullopt;
  std::string source = git::path_text(source_checkout);
  return fmt::format(
      "korvel: warning: this session's base {0} stands at {1}, which origin/{0} at {2} does not carry, so it was left "
      "where it was rather than moved off work nothing else holds. A `{0}` typed in {3} names that commit; what korvel "
      "computes is addressed from origin/{0} either way. The copy came from {4}, so publish it from there with `{5}` "
      "\u2014 or reconcile it against origin \u2014 and open this session again\n",
      base, refresh.local, refresh.origin, git::path_text(worktree), source,
      shell_words::command_line(
          {"git", "-C", source, "push", "origin", git::runnable_ref_name(source_checkout, git::branch_ref(base))}));
}

void warn_base_not_carried(const git::OriginRefresh& refresh, const std::string& base, const fs::path& worktree,
                           const fs::path& source_checkout) {
  if (auto line = base_not_carried_warning(refresh, base, worktree, source_checkout)) print_line(*line);
}

Error refuse_branch_is_base(const std::string& branch, bool base_given) {
  // What to do differs with what was typed: a --base that names the branch, or no --base, when the
  // base is the branch origin's HEAD names.
  if (base_given)
    return Error::InvalidInput(fmt::format(
        "branch {} is also this session's base, so it would be published into itself and every publication of it "
        "would answer that there is nothing to publish. Give --base the branch this work is merged with and "
        "published into, or leave it out to publish into the branch origin's HEAD names",
        text::quoted(branch)));
  return Error::InvalidInput(fmt::format(
      "branch {} is the base this session publishes into (the branch origin's HEAD names), so it would be published "
      "into itself and every publication of it would answer that there is nothing to publish. Leave --branch out to "
      "have a branch cut from it for this work (--branch-name names it), or give --base another branch for this "
      "work to be merged with and published into",
      text::quoted(branch)));
}

}  // namespace korvel::workspace
