#include "branch_locate/read_out.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "branch_locate/branch_locate.hpp"
#include "branch_locate/unfinished_merges.hpp"
#include "git/git_text.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/scans.hpp"
#include "git/worktrees.hpp"
#include "home_files/home_files.hpp"
#include "ids/ids.hpp"
#include "naming/naming.hpp"
#include "shell_words/shell_words.hpp"
#include "workspace/session_base.hpp"
#include "workspace/session_store.hpp"

namespace korvel::branch_locate {

namespace fs = std::filesystem;

// ---- the hold

RunRootHold::RunRootHold(locks::LockGuard lock, fs::path run_root, fs::path checkout, PublicationLease lease,
                         bool publishing, workspace::RunCloneExaminer examine)
    : guard_(std::in_place, std::optional<locks::LockGuard>(std::move(lock)), run_root, checkout,
             publishing ? workspace::RunRootOperation::PublishBranch : workspace::RunRootOperation::Recover,
             std::move(examine)),
      run_root_(std::move(run_root)),
      checkout_(std::move(checkout)),
      lease_(std::move(lease)),
      publishing_(publishing) {}

RunRootHold::~RunRootHold() { release(); }

RunRootHold& RunRootHold::operator=(RunRootHold&& other) noexcept {
  if (this != &other) {
    release();
    guard_ = std::move(other.guard_);
    run_root_ = std::move(other.run_root_);
    checkout_ = std::move(other.checkout_);
    lease_ = std::move(other.lease_);
    publishing_ = other.publishing_;
  }
  return *this;
}

void RunRootHold::release() {
  // The guard ends while the lease is still held, so nothing takes the run root half-released.
  guard_.reset();
  lease_.lock.reset();
}

// ---- helpers

int policy_rank(records::MergePolicy policy) {
  switch (policy) {
    case records::MergePolicy::LocalDirect: return 0;
    case records::MergePolicy::ChangeDirect: return 1;
    case records::MergePolicy::ChangeAuto: return 2;
    case records::MergePolicy::ChangeOpen: break;
  }
  return 3;
}

std::string publish_branch_or_recover_command(bool publishing, const std::string& branch, const fs::path& repository) {
  return shell_words::command_line(
      {"korvel", publishing ? "publish-branch" : "recover", branch, "--repo", git::lossy_text(repository.string())});
}

namespace {

const char* family_of(bool publishing) { return publishing ? "publications" : "recoveries"; }

// The remote-tracking ref by its full name, so a local branch called "origin/{branch}" cannot
// stand in for what the host was last seen holding.
std::optional<std::string> remote_tracking_tip(const fs::path& dir, const std::string& branch) {
  return git::resolve_commit(dir, "refs/remotes/origin/" + branch);
}

}  // namespace

// ---- the read-out

Result<BranchReadOut> read_branch_out(const registry::Registry& registry, bool publishing, const fs::path& repository,
                                      const std::string& branch, const std::optional<records::MergePolicy>& policy,
                                      const ReadOutServices& services) {
  const std::string repository_text = repository.string();
  if (!git::is_valid_utf8(repository_text)) {
    return Error::InvalidInput(fmt::format(
        "the repository path {} is not valid UTF-8, so it can name no registered checkout; `korvel repos` lists them "
        "as they are recorded",
        git::lossy_text(repository_text)));
  }
  KORVEL_TRY_ASSIGN(registry::ResolvedRepository resolved, registry::resolve_repository(registry, repository_text));
  KORVEL_TRY_ASSIGN(policy::LoadedRules loaded, policy::load_rules(registry));
  trailers::TrailerKeys keys = loaded.rules.trailer_prefix ? trailers::TrailerKeys::from_prefix(*loaded.rules.trailer_prefix)
                                                           : trailers::TrailerKeys::defaults();
  // The test refuses a leading "-" too, so the name can never reach git as an option.
  if (!git::is_acceptable_branch_name(branch)) {
    return Error::InvalidInput(fmt::format(
        "{} is not a valid branch name; `korvel recoverable` lists every preserved branch by name and the checkout it "
        "is in",
        git::debug_quoted(branch)));
  }
  policy::ResolvedPolicy effective = policy::policy_for_identity(loaded.rules, loaded.path, resolved);
  fs::path rules_path;
  if (loaded.path) {
    rules_path = *loaded.path;
  } else {
    KORVEL_TRY_ASSIGN(fs::path home, home_files::home_dir());
    rules_path = home / "rules.yml";
  }
  if (policy && policy_rank(*policy) < policy_rank(effective.publication)) {
    return Error::InvalidInput(fmt::format(
        "--policy {} would widen the policy this repository resolves to ({}); a per-run policy may narrow but never "
        "widen",
        records::word(*policy), records::word(effective.publication)));
  }
  records::MergePolicy run_policy = policy.value_or(effective.publication);
  const fs::path resolved_checkout(resolved.checkout);
  KORVEL_TRY_ASSIGN(std::string default_base, git::default_branch_of_origin(resolved_checkout));
  // The base published as its own branch would be pushed straight onto origin's base, past every
  // policy, under the name of a change request from the base into itself.
  if (branch == default_base) {
    return Error::InvalidInput(fmt::format(
        "branch {} is the base of identity {}, so publishing it would push it straight onto origin's {} with nothing "
        "judging it, and no change request can run from a branch into itself. Nothing was pushed. Put its commits on "
        "a branch of their own, cut from it, and publish that branch",
        git::debug_quoted(branch), git::debug_quoted(resolved.identity), default_base));
  }
  const std::string command = publish_branch_or_recover_command(publishing, branch, repository);
  const std::string hint = fmt::format("land it with `{}`", command);
  KORVEL_TRY(refuse_unfinished_merges(registry, resolved, branch, hint));
  KORVEL_TRY_ASSIGN(fs::path checkout, choose_branch_copy(registry, resolved, branch, default_base, hint));

  if (auto reclaimed = services.reclaim_before_run(publishing); !reclaimed.ok()) {
    std::string line = fmt::format(
        "korvel: warning: the {} workspaces could not be reclaimed before this landing: {}. `korvel sweep` reports "
        "what it kept and why\n",
        family_of(publishing), reclaimed.error().fmt());
    std::fputs(line.c_str(), stderr);
  }

  KORVEL_TRY_ASSIGN(fs::path workspaces, home_files::workspaces_dir());
  const fs::path run_root =
      workspaces / family_of(publishing) / fmt::format("{}-{}", naming::path_safe_name(branch), ids::unique_suffix());
  KORVEL_TRY(home_files::create_dir_all(run_root));
  KORVEL_TRY_ASSIGN(auto run_lock, locks::try_lock("run:" + git::path_text(run_root), true));
  if (!run_lock) return run_root_occupied_error(run_root);
  const fs::path clone = run_root / "clone";
  const fs::path worktree = run_root / "worktree";
  KORVEL_TRY_ASSIGN(PublicationLease lease,
                    services.claim_publication_run_root(resolved.identity, branch, run_root, worktree));
  // From here on every return drops the hold, which releases the run root.
  RunRootHold hold(std::move(*run_lock), run_root, checkout, std::move(lease), publishing, services.examine_run_clone);

  std::optional<std::string> seen_tip = remote_tracking_tip(checkout, branch);
  std::string origin;
  if (auto url = git::origin_url(checkout); url.ok()) origin = *url;
  else origin = git::path_text(checkout);
  KORVEL_TRY(git::pin_object_retention(checkout));
  KORVEL_TRY(git::clone_shared(checkout, clone, origin, default_base));
  // A clone of a checkout that has the branch checked out starts on that branch, and git would
  // refuse both the fetch into it and its worktree: the run clone's own HEAD lets go of it.
  KORVEL_TRY_ASSIGN(std::string clone_head, git::head_branch_of_checkout(clone));
  if (clone_head == branch) KORVEL_TRY(git::detach_head_at(clone));
  KORVEL_TRY_ASSIGN(bool fetched, git::fetch_branch_into(clone, checkout, branch));
  if (!fetched) {
    return Error::InvalidInput(fmt::format("cannot read branch out of {}: {}", git::path_text(checkout), branch));
  }
  KORVEL_TRY(git::add_worktree(clone, worktree, branch));
  KORVEL_TRY(git::fetch_origin_locked(clone));
  std::optional<std::string> host_tip = remote_tracking_tip(clone, branch);
  const std::string default_base_ref = git::remote_tracking_ref(clone, default_base);

  std::optional<std::string> stack_base;
  KORVEL_TRY_ASSIGN(auto trailer_base, git::incomplete_step_change_base(clone, default_base_ref, git::branch_ref(branch), keys));
  if (trailer_base) {
    auto checked = git::checked_branch_name(*trailer_base);
    if (!checked.ok) return stack_base_trailer_error(branch, *trailer_base, keys, checkout, publishing);
    stack_base = checked.text;
  } else {
    KORVEL_TRY_ASSIGN(auto records, workspace::list_session_records());
    auto recorded = workspace::session_base_for_branch(records, resolved.identity, branch);
    if (recorded && *recorded != default_base && resolve_origin_copy(clone, *recorded)) stack_base = recorded;
  }

  std::string base = default_base;
  std::optional<std::string> stack_tip;
  if (stack_base && *stack_base != default_base) {
    auto stack_commit = resolve_origin_copy(clone, *stack_base);
    if (!stack_commit) return stack_base_missing_error(branch, *stack_base, checkout, keys, publishing);
    KORVEL_TRY_ASSIGN(bool contained,
                      services.base_contains_commit(clone, "refs/heads/" + branch, default_base, *stack_commit));
    if (contained) stack_tip = *stack_commit;
    else base = *stack_base;
  }
  const std::string base_ref = git::remote_tracking_ref(clone, base);

  if (stack_tip && !seen_tip && host_tip) {
    std::string fetch = shell_words::command_line({"git", "-C", git::path_text(checkout), "fetch", "origin", branch});
    return Error::SyncConflict(fmt::format(
        "{} is on the host at {}, and nothing in {} has ever seen it there — so this run has no commit it can safely "
        "replace. This publication replays the branch onto {}, and pushing it without knowing what it replaces could "
        "overwrite work nobody here has seen. Nothing was pushed and the branch is retained. Fetch the host's copy "
        "with `{}`, reconcile it with the branch, and then land it with `{}`",
        git::debug_quoted(branch), *host_tip, git::path_text(checkout), git::debug_quoted(base), fetch, command));
  }

  BranchReadOut out;
  out.hold = std::move(hold);
  out.policy = std::move(effective);
  out.repository = std::move(resolved);
  out.repository_path = repository;
  out.rules_path = std::move(rules_path);
  out.trailer_keys = std::move(keys);
  out.checkouts = {clone, worktree, checkout, resolved_checkout, checkout};
  out.run_root = run_root;
  out.branch = branch;
  out.base = std::move(base);
  out.base_ref = base_ref;
  out.seen_tip = std::move(seen_tip);
  out.stack_tip = std::move(stack_tip);
  out.publishing = publishing;
  out.run_policy = run_policy;
  return out;
}

}  // namespace korvel::branch_locate
