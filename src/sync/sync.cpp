/*
 * Fast-forwards the current checkout's branch to its origin in one pass: find the registered
 * repository, settle which branch is meant, refuse unless that branch is checked out, then fetch
 * and merge. Both tests of the checked-out branch come before the fetch, so a refused request gets
 * neither fetch nor merge.
 */
#include "sync/sync.hpp"

#include <fmt/format.h>

#include "git/git_text.hpp"
#include "git/merge.hpp"
#include "git/readers.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"

namespace korvel::sync {

Result<SyncOutcome> sync_checkout(const std::optional<std::string>& wanted) {
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  KORVEL_TRY_ASSIGN(registry::ResolvedRepository repo, registry::identity_of_current_directory(reg));
  std::filesystem::path checkout(repo.checkout);
  std::string branch;
  if (wanted) {
    // The name is later built into a ref name, so one given by the caller is checked before any
    // use.
    if (!git::is_acceptable_branch_name(*wanted))
      return Error::InvalidInput(
          fmt::format("{} is a name git would not accept: it is not a valid branch name", git::debug_quoted(*wanted)));
    branch = *wanted;
  } else {
    KORVEL_TRY_ASSIGN(branch, git::default_branch_of_origin(checkout));
  }
  KORVEL_TRY_ASSIGN(std::string current, git::current_branch(checkout));
#pragma GCC diagnostic push  // g++ 12 takes the moved-in string's inline buffer for unset
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  // A detached HEAD shows up as the name "HEAD". Testing it first gives it its own message instead
  // of the branch mismatch below.
  if (current == "HEAD")
    return Error::InvalidInput(fmt::format(
        "{} has no branch checked out (its HEAD is detached); sync only ever fast-forwards the branch a checkout is "
        "already on",
        repo.checkout));
#pragma GCC diagnostic pop
  if (current != branch)
    return Error::InvalidInput(
        fmt::format("{} does not have {} checked out; sync only ever fast-forwards the branch a checkout is already on",
                    repo.checkout, git::debug_quoted(branch)));
  // Has to be read before the merge; before and after are equal when the branch did not move.
  KORVEL_TRY_ASSIGN(std::string before, git::head_commit(checkout));
  KORVEL_TRY(git::fetch_origin_locked(checkout));
  const std::string tracking = "refs/remotes/origin/" + branch;
  KORVEL_TRY(git::merge_ff_only(checkout, tracking));
  KORVEL_TRY_ASSIGN(std::string after, git::head_commit(checkout));
  // If the tracking ref cannot be resolved, the merged commit stands in for it. With local commits
  // on top, origin and after differ.
  std::string origin = git::resolve_commit(checkout, tracking).value_or(after);
  return SyncOutcome{repo.identity, branch, repo.checkout, before, after, origin};
}

}  // namespace korvel::sync
