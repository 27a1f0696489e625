#include "integrate/integrate.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <set>

#include "git/readers.hpp"
#include "git/refs.hpp"
#include "git/worktrees.hpp"
#include "host/github_host.hpp"
#include "merge_queue/merge_queue.hpp"
#include "naming/naming.hpp"
#include "policy/rules.hpp"
#include "registry/store.hpp"
#include "shell_words/shell_words.hpp"
#include "text/text.hpp"
#include "text/quote.hpp"

namespace korvel::integrate {

namespace fs = std::filesystem;

std::string rerun_command(const std::vector<std::string>& branches, bool push) {
  std::vector<std::string> words{"korvel", "integrate"};
  words.insert(words.end(), branches.begin(), branches.end());
  if (push) words.push_back("--push");
  return shell_words::command_line(words);
}

TrainServices program_train_services() { return TrainServices{host::visibility_opener(), &program_push_records()}; }

Result<TrainResult> integrate_train(const IntegrateRequest& request) {
  return integrate_train(request, program_train_services());
}

Result<TrainResult> integrate_train(const IntegrateRequest& request, const TrainServices& services) {
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  KORVEL_TRY_ASSIGN(registry::ResolvedRepository repo, registry::identity_of_current_directory(reg));
  const fs::path checkout(repo.checkout);
  KORVEL_TRY_ASSIGN(stream::EventStream run_stream, stream::open("integrate-" + naming::path_safe_name(repo.identity)));

  KORVEL_TRY_ASSIGN(registry::Registry again, registry::load());
  KORVEL_TRY_ASSIGN(policy::LoadedRules rules, policy::load_rules(again));
  policy::ResolvedPolicy resolved = policy::policy_for_identity(rules.rules, rules.path, repo);
  if (resolved.publication != records::MergePolicy::LocalDirect) {
    // Advice only for what publish-branch takes: a name git accepts, a local branch here that is
    // not the identity's base, each once.
    std::string identity_base;
    if (auto d = git::default_branch_of_origin(checkout); d.ok()) identity_base = *d;
    else if (auto c = git::current_branch(checkout); c.ok()) identity_base = *c;
    std::vector<std::string> commands;
    std::set<std::string> advised;
    for (const auto& b : request.branches) {
      if (!git::is_acceptable_branch_name(b) || b == identity_base || !git::ref_exists(checkout, "refs/heads/" + b) ||
          !advised.insert(b).second)
        continue;
      commands.push_back("`" + shell_words::command_line({"korvel", "publish-branch", b, "--repo", repo.checkout}) + "`");
    }
    const std::string way =
        commands.empty()
            ? fmt::format("; none of the branches named is a branch of {} that can be published, and `korvel "
                          "recoverable` lists this identity's unpublished branches",
                          repo.checkout)
            : ", or publish each branch through its change-request path: " + text::join(commands, ", ");
    return Error::InvalidInput(fmt::format(
        "direct integration is refused for identity {}: its publication policy resolves to {} (from {}; rules: {}), "
        "and the train lands only an identity whose policy is local-direct. Set publication: local-direct for it "
        "there to land locally{}",
        repo.identity, records::word(resolved.publication), resolved.publication_source, resolved.rules_label, way));
  }

  if (!std::holds_alternative<registry::PrePushHook>(
          registry::merge_path_gate(registry::identity_key_of(repo), checkout, false)))
    std::fputs(fmt::format("korvel: warning: nothing on this identity's merge path runs a gate, so what this train "
                           "lands is unproven. Install an executable pre-push hook in {}, or confirm what covers it "
                           "with `korvel repos --audit-gates`\n",
                           repo.checkout)
                   .c_str(),
               stderr);

  KORVEL_TRY_ASSIGN(std::string base, git::current_branch(checkout));
  if (base == "HEAD")
    return Error::InvalidInput(fmt::format(
        "{} has no branch checked out (its HEAD is detached), and the train lands only on the branch its checkout is "
        "on. Check out the base branch there, then re-run `{}`",
        repo.checkout, rerun_command(request.branches, request.push)));
  KORVEL_TRY_ASSIGN(bool dirty, git::is_dirty(checkout));
  if (dirty)
    return Error::InvalidInput(fmt::format(
        "the base worktree {} is dirty; the train advances that base and will not build on work nobody recorded. "
        "Commit or stash what it holds, then re-run `{}`",
        repo.checkout, rerun_command(request.branches, request.push)));

  for (const auto& branch : request.branches) {
    if (!git::is_acceptable_branch_name(branch))
      return Error::InvalidInput(fmt::format(
          "{} is not a valid branch name; `korvel recoverable` lists every preserved branch by name and the checkout "
          "it is in",
          text::escaped_controls(branch)));
    if (branch == base)
      return Error::InvalidInput(fmt::format(
          "the base branch {} cannot also be a candidate; re-run `korvel integrate` naming only the branches to land "
          "on it",
          base));
    if (!git::ref_exists(checkout, "refs/heads/" + branch))
      return Error::InvalidInput(fmt::format(
          "{} has no local branch {}; `korvel recoverable` lists this identity's unpublished branches and the "
          "checkout each is in",
          repo.checkout, branch));
    // Each candidate is built in a worktree of its own, which git cannot give a branch another
    // worktree holds; finding that halfway would leave the train part-landed.
    KORVEL_TRY_ASSIGN(std::optional<git::WorktreeEntry> holder, git::worktree_holding_branch(checkout, branch));
    if (holder)
      return Error::InvalidInput(fmt::format(
          "{} holds {} (checked out, or under a stopped rebase or bisect), and the train builds each candidate in a "
          "worktree of its own; finish or abort what is under way there, or move that worktree off {}, then re-run "
          "`{}`",
          holder->path.string(), branch, branch, rerun_command(request.branches, request.push)));
  }
  std::set<std::string> seen;
  for (const auto& branch : request.branches)
    if (!seen.insert(branch).second)
      return Error::InvalidInput(
          "a branch is offered to the train twice; re-run `korvel integrate` naming each branch once, in the order "
          "they should land");

  KORVEL_TRY_ASSIGN(fs::path common, git::git_common_dir(checkout));
  const std::string queue = "git:" + common.string();
  KORVEL_TRY_ASSIGN(merge_queue::QueueTicket ticket, merge_queue::with_ticket(queue, [] { return false; }));
  // A git child (a push above all) that outlives a killed train still holds the turn.
  (void)ticket.hold_in_children();

  double elapsed = std::chrono::duration<double>(ticket.waited()).count();
  records::Value wait = records::Value::object();
  wait.set("identity", records::Value(queue));
  wait.set("elapsed", std::isfinite(elapsed) ? records::Value(elapsed) : records::Value(nullptr));
  wait.set("queue_position", records::Value(static_cast<unsigned long long>(ticket.position())));
  stream::record_operation_event(run_stream, journal::EventKind::LockWait, records::Phase::Development, std::move(wait),
                                 {}, journal::EventOutcome::none());
  records::Value acquired = records::Value::object();
  acquired.set("identity", records::Value(queue));
  stream::record_operation_event(run_stream, journal::EventKind::LockAcquired, records::Phase::Development,
                                 std::move(acquired), {}, journal::EventOutcome::none());

  TrainRun run;
  run.identity = repo;
  run.base = base;
  run.candidates = request.branches;
  run.push = request.push;
  run.keys = rules.rules.trailer_prefix ? trailers::TrailerKeys::from_prefix(*rules.rules.trailer_prefix)
                                        : trailers::TrailerKeys::defaults();
  run.term_scope = request.term_scope;
  // The ticket is released when it goes out of scope, whatever the train answered.
  return run_train(run, run_stream, services);
}

}  // namespace korvel::integrate
