#include "merge_path/merge_path.hpp"

#include <fmt/format.h>

#include "git/history.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "git/verbs.hpp"

namespace korvel::merge_path {

using Decision = BaseMergeDecision::Decision;

Result<HostUpToDate> host_requires_up_to_date(const BaseMergeRequest& request) {
  if (!request.hosts) return HostUpToDate::NoHost;
  return request.hosts(request.identity, request.base_branch);
}

Result<BaseMergeDecision> decide_base_merge(BaseMerge policy, const BaseMergeRequest& request) {
  // git is given the base and the branch in full; the reasons name them as people read them.
  BaseMergeRequest r = request;
  r.base = git::shown_ref_name(request.base);
  const std::string branch = git::branch_ref(request.branch);
  KORVEL_TRY(git::refuse_option_word(r.branch, "revision"));
  KORVEL_TRY_ASSIGN(bool carried, git::is_ancestor(r.checkout, request.base, branch));
  if (carried) return BaseMergeDecision{Decision::Skipped, fmt::format("the branch already carries {}", r.base)};
  if (policy == BaseMerge::Always) {
    return BaseMergeDecision{Decision::Merged, fmt::format("base_merge is always, so {} is merged whenever it moved", r.base)};
  }
  KORVEL_TRY_ASSIGN(git::GitOutput out, git::merge_tree_write(r.checkout, request.base, branch));
  // git 2.39 also exits 1 for a revision it cannot find, printing nothing on standard output.
  if (out.code == 1 && !out.out.empty()) {
    return BaseMergeDecision{Decision::Merged,
                             fmt::format("{} conflicts with the branch, so the conflict is resolved before anything is published", r.base)};
  }
  if (out.code != 0) {
    return Error::InvalidInput(
        fmt::format("git merge-tree --write-tree {} {} failed: {}", r.base, r.branch, git::failure_detail(out)));
  }
  auto host = host_requires_up_to_date(r);
  if (!host.ok()) {
    return BaseMergeDecision{Decision::Merged,
                             fmt::format("whether the host requires an up-to-date branch could not be read, so {} is "
                                         "merged as it always was: {}",
                                         r.base, host.error().fmt())};
  }
  switch (*host) {
    case HostUpToDate::NotRequired:
      return BaseMergeDecision{Decision::Skipped,
                               fmt::format("{} merges cleanly and the host does not require an up-to-date branch, so "
                                           "the branch stays at its tip",
                                           r.base)};
    case HostUpToDate::NoHost:
      return BaseMergeDecision{Decision::Skipped,
                               fmt::format("{} merges cleanly and this identity has no host to require an up-to-date "
                                           "branch, so the branch stays at its tip",
                                           r.base)};
    case HostUpToDate::Required:
      break;
  }
  return BaseMergeDecision{Decision::Merged,
                           fmt::format("the host requires a branch to be up to date with {} before it merges", r.base_branch)};
}

std::vector<std::pair<std::string, std::string>> comparison_env(const std::string& base) {
  return {{"KORVEL_COMPARISON_REMOTE", "origin"}, {"KORVEL_COMPARISON_BASE", base}};
}

}  // namespace korvel::merge_path
