/*
 * Runs one stack base assembly from request to answer. The request is validated first, then the
 * registry and rules are loaded, origin is fetched and the root and parents are looked up there,
 * and only then is a session opened. merge_parents does the merging and pushing in that session
 * and returns either an outcome or a MergeStepFailure. On a failure the worktree is put back if
 * the failure asks for it, and the session is closed unless it must be kept; trouble in that
 * cleanup is a warning, so the caller still gets the original error.
 */
#include <fmt/format.h>

#include <cstdio>
#include <set>

#include "branch_locate/locate_branch_copies.hpp"
#include "git/merge.hpp"
#include "git/readers.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "policy/rules.hpp"
#include "pool/acquire.hpp"
#include "registry/store.hpp"
#include "stack_base/stack_base.hpp"
#include "trailers/trailers.hpp"
#include "workspace/close.hpp"
#include "text/quote.hpp"

namespace korvel::stack_base {

namespace {

// The registry asks a host only whether the repository is public.
class FactoryVisibility final : public registry::RemoteHost {
 public:
  explicit FactoryVisibility(std::unique_ptr<host::RemoteHost> host) : host_(std::move(host)) {}
  Result<registry::Visibility> repository_visibility() override {
    // The host answers true for a private repository; a failed query is passed on, not read as
    // either visibility.
    KORVEL_TRY_ASSIGN(bool is_private, host_->repository_visibility());
    return is_private ? registry::Visibility::Private : registry::Visibility::Public;
  }

 private:
  std::unique_ptr<host::RemoteHost> host_;
};

// Checks the request's text alone, touching neither registry nor git, so a refusal here leaves
// nothing to undo. The count comes first because its message also covers zero and one parent.
Result<void> validate(const StackBaseRequest& r) {
  if (r.parents.size() < 2)
    return Error::InvalidInput(fmt::format(
        "a stack base merges at least two parents and {} {} named, so nothing was assembled or pushed. With one "
        "unlanded parent, base the change on that parent's branch; with none, on {}",
        r.parents.size(), r.parents.size() == 1 ? "was" : "were", r.root));
  // The pointers refer into the request, which outlives this list, so no name is copied.
  std::vector<const std::string*> names{&r.branch, &r.root};
  for (const auto& p : r.parents) names.push_back(&p);
  for (const std::string* name : names)
    if (!git::is_acceptable_branch_name(*name))
      return Error::InvalidInput(fmt::format("{} is not a valid branch name, so nothing was assembled or pushed",
                                             text::escaped_controls(*name)));
  if (!is_stack_base_branch(r.branch))
    return Error::InvalidInput(fmt::format(
        "{} is not in the stack-base namespace, so nothing was assembled or pushed; name the branch "
        "`<host prefix>stack-base/<plan>/<node>`, which is how every host recognises a stack base and offers it no "
        "landing",
        r.branch));
  // Compares the branch with the root and with each parent, as either match would merge the branch
  // into itself.
  bool merged_into_itself = r.branch == r.root;
  for (const auto& p : r.parents) merged_into_itself = merged_into_itself || p == r.branch;
  if (merged_into_itself)
    return Error::InvalidInput(fmt::format(
        "stack base {} is also named as its own root or parent, so it would be merged into itself and nothing was "
        "assembled or pushed; name the stack base's own branch with --branch and what it merges with --root and "
        "--parent",
        r.branch));
  // The root heads the merge order by itself, so naming it as a parent too would list it twice.
  // Refusing it also lets not_on_origin tell a root from a parent by comparing names.
  for (const auto& p : r.parents)
    if (p == r.root)
      return Error::InvalidInput(fmt::format(
          "{} is named as both the root and a parent, so nothing was assembled or pushed; the root is merged first on "
          "its own, so name only the branches above it with --parent",
          r.root));
  // insert reports false for a name already in the set, so parents a, b, a are refused at the
  // third.
  std::set<std::string> seen;
  for (const auto& p : r.parents)
    if (!seen.insert(p).second)
      return Error::InvalidInput(fmt::format(
          "parent {} is named twice, so nothing was assembled or pushed; each parent is merged once, in the order named",
          p));
  return ok();
}

void warn(const std::string& line) { std::fputs(("korvel: " + line + "\n").c_str(), stderr); }

}  // namespace

std::string_view outcome_word(StackBaseOutcomeKind kind) {
  switch (kind) {
    case StackBaseOutcomeKind::Created: return "created";
    case StackBaseOutcomeKind::Advanced: return "advanced";
    case StackBaseOutcomeKind::Unchanged: return "unchanged";
    case StackBaseOutcomeKind::Conflicted: return "conflicted";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // still warn about a kind left out.
  return "unchanged";
}

// The returned opener holds the factory by reference, so the factory must outlive it and any copy
// of it.
registry::HostOpener opener_of(const host::HostFactory& hosts) {
  return [&hosts](std::string_view slug) -> Result<std::unique_ptr<registry::RemoteHost>> {
    KORVEL_TRY_ASSIGN(std::unique_ptr<host::RemoteHost> opened, hosts.open_host(std::string(slug)));
    // The adapter takes ownership of the opened host, which lives as long as the registry's handle
    // to it.
    return std::unique_ptr<registry::RemoteHost>(new FactoryVisibility(std::move(opened)));
  };
}

Error not_on_origin(std::string_view identity, std::string_view name, std::string_view root) {
  return Error::InvalidInput(fmt::format(
      "{} {} is not a branch on the origin of {}, so nothing was assembled or pushed. A stack base merges only what "
      "the origin carries: push {} first, or name a branch the origin has",
      name == root ? "root" : "parent", name, identity, name));
}

// The root is passed as the session's base. Conflicts are not refused on opening, because
// merge_parents reads session.conflict and reports it as a conflicted outcome.
Result<workspace::OpenedSession> open_stack_base_session(const registry::Registry& registry,
                                                         const StackBaseRequest& request) {
  workspace::SessionOpenArgs open;
  open.repo = request.repo;
  open.branch = request.branch;
  open.base = request.root;
  open.labels = request.labels;
  open.refuse_conflicts = false;
  return workspace::open_session(registry, open, /*stack_base=*/true,
                                 {pool::admit_to_pool, branch_locate::locate_branch_copies});
}

// Wraps the factory for the overload below. The opener's reference stays good because the factory
// outlives this call.
Result<StackBaseOutcome> assemble_stack_base(const host::HostFactory& hosts, const StackBaseRequest& request,
                                             const workspace::CloseSteps& close) {
  return assemble_stack_base(opener_of(hosts), request, close);
}

Result<StackBaseOutcome> assemble_stack_base(const registry::HostOpener& hosts, const StackBaseRequest& request,
                                             const workspace::CloseSteps& close) {
  KORVEL_TRY(validate(request));
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  KORVEL_TRY_ASSIGN(registry::ResolvedRepository repo, registry::resolve_repository(reg, request.repo));
  KORVEL_TRY_ASSIGN(policy::LoadedRules rules, policy::load_rules(reg));
  // The rules' trailer prefix decides the key written into each merge message; without a prefix
  // the default keys apply.
  trailers::TrailerKeys keys = rules.rules.trailer_prefix ? trailers::TrailerKeys::from_prefix(*rules.rules.trailer_prefix)
                                                          : trailers::TrailerKeys::defaults();
  std::filesystem::path checkout(repo.checkout);
  // The lookups below read remote-tracking refs, so they are refreshed first. A checkout without
  // an origin skips the fetch and is judged by whatever such refs it has.
  if (git::has_origin(checkout)) KORVEL_TRY(git::fetch_origin_locked(checkout));
  std::vector<const std::string*> wanted{&request.root};
  for (const auto& p : request.parents) wanted.push_back(&p);
  // Looked up before a session is opened, so a missing name leaves none behind. merge_parents
  // resolves the names again through the session's execution checkout.
  for (const std::string* name : wanted)
    if (!git::resolve_commit(checkout, "refs/remotes/origin/" + *name))
      return not_on_origin(repo.identity, *name, request.root);

  KORVEL_TRY_ASSIGN(workspace::OpenedSession session, open_stack_base_session(reg, request));
  const std::string token = session.record.token;
  auto merged = merge_parents(hosts, request, repo, keys.stack_base_key, session, close);
  // A conflict also leaves here as an outcome, with its session still open and the stopped merge
  // in the worktree for someone to resolve. For the other outcomes merge_parents has already tried
  // to close the session.
  if (auto* outcome = std::get_if<StackBaseOutcome>(&merged)) return std::move(*outcome);

  MergeStepFailure failure = std::get<MergeStepFailure>(std::move(merged));
  if (failure.put_back) {
    // A merge left in progress goes first, so the reset meets a clean index.
    (void)git::discard_merge_in_progress(failure.put_back->worktree);
    // Returns the branch to the commit it had when the run began, dropping merges made before the
    // step that failed.
    auto reset = git::reset_hard(failure.put_back->worktree, failure.put_back->commit);
    if (!reset.ok())
      warn(fmt::format("stack base session {} could not be put back at {}: {}", token, failure.put_back->commit,
                       reset.error().fmt()));
  }
  // keep_session is set when a merge was found in progress that this run did not conclude; closing
  // the session could lose that work.
  if (!failure.keep_session) {
    auto closed = workspace::close_session(token, close);
    if (!closed.ok()) warn(fmt::format("stack base session {} could not be closed: {}", token, closed.error().fmt()));
  }
  return std::move(failure.error);
}

}  // namespace korvel::stack_base
