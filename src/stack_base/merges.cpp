/*
 * Merges the root and then the parents, in the order named, into the session's worktree, and
 * pushes the result to origin. Commits already contained in HEAD are skipped, so a rerun after a
 * resolved conflict carries on where the last one stopped. merge_parents returns an outcome for a
 * finished or conflicted run and a MergeStepFailure otherwise, whose fields tell the caller
 * whether to reset the worktree and whether to keep the session. Finished and conflicted runs are
 * both recorded on the session's stream through record_assembled.
 */
#include <fmt/format.h>

#include <cstdio>

#include "boundary/publication.hpp"
#include "git/git_text.hpp"
#include "git/history.hpp"
#include "git/merge.hpp"
#include "git/readers.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "git/verbs.hpp"
#include "shell_words/shell_words.hpp"
#include "stack_base/stack_base.hpp"
#include "stream/stream.hpp"
#include "text/text.hpp"
#include "workspace/close.hpp"

namespace korvel::stack_base {

namespace {

using Step = std::variant<StackBaseOutcome, MergeStepFailure>;

// For failures before this run has changed the worktree: there is nothing to put back, and the
// caller closes the session.
MergeStepFailure failure_of(Error e) { return MergeStepFailure{std::move(e), std::nullopt, false}; }

// For failures once merging may have begun: the caller discards any merge in progress, resets the
// worktree to start and closes the session.
MergeStepFailure failure_with_put_back(Error e, const std::filesystem::path& worktree, const std::string& start) {
  return MergeStepFailure{std::move(e), PutBack{worktree, start}, false};
}

// Reads the remote-tracking ref, so a branch that exists only locally is refused.
Result<std::string> origin_commit(const workspace::OpenedSession& session, const StackBaseRequest& request,
                                  const std::string& identity, const std::string& name) {
  auto commit = git::resolve_commit(session.record.execution_checkout, "refs/remotes/origin/" + name);
  if (!commit) return not_on_origin(identity, name, request.root);
  return *commit;
}

// Resolves each head once, keeping the request's order, so the commits merged are the same ones
// reported and recorded. The first name that does not resolve ends the list with its error.
Result<std::vector<StackBaseParent>> resolve_parents(const workspace::OpenedSession& session,
                                                     const StackBaseRequest& request, const std::string& identity) {
  std::vector<StackBaseParent> out;
  for (const auto& p : request.parents) {
    KORVEL_TRY_ASSIGN(std::string head, origin_commit(session, request, identity, p));
    out.push_back({p, head});
  }
  return out;
}

void record_assembled(workspace::OpenedSession& session, const StackBaseRequest& request,
                      const StackBaseOutcome& outcome) {
  records::Value payload = records::Value::object();
  payload.set("branch", records::Value(outcome.branch));
  payload.set("root", records::Value(request.root));
  records::Value parents = records::Value::array();
  for (const auto& p : outcome.parents) {
    records::Value one = records::Value::object();
    one.set("branch", records::Value(p.branch));
    one.set("head", records::Value(p.head));
    parents.push(std::move(one));
  }
  payload.set("parents", std::move(parents));
  payload.set("head", records::Value(outcome.head));
  payload.set("outcome", records::Value(outcome_word(outcome.outcome)));
  // A conflict is recorded as a failed event although the caller receives it as an outcome, not an
  // error.
  bool blocker = outcome.outcome == StackBaseOutcomeKind::Conflicted;
  stream::record_operation_event(session.stream, journal::EventKind::StackBaseAssembled, records::Phase::Integrate,
                                 std::move(payload), {},
                                 blocker ? journal::EventOutcome::failed() : journal::EventOutcome::none());
}

StackBaseOutcome conflicted_outcome(workspace::OpenedSession& session, const StackBaseRequest& request,
                                    std::vector<StackBaseParent> parents, ConflictReport conflict) {
  StackBaseOutcome out;
  out.branch = request.branch;
  // Copied out before conflict is moved into the outcome below. The head reported is the branch's
  // tip before the stopped merge, since that merge has no commit yet.
  out.head = conflict.branch_tip;
  out.parents = std::move(parents);
  out.outcome = StackBaseOutcomeKind::Conflicted;
  out.session = session.record.token;
  out.conflict = std::move(conflict);
  record_assembled(session, request, out);
  return out;
}

// The root's merge gets the same trailer as a parent's. For name feat/a and commit 1234 the last
// line is the key, a blank and feat/a@1234; the format adds just that blank, so any separator has
// to be part of the key.
std::string merge_message(const StackBaseRequest& request, const std::string& trailer_key, const std::string& name,
                          const std::string& commit) {
  return fmt::format("Merge {} into stack base {}\n\n{} {}@{}", name, request.branch, trailer_key, name, commit);
}

// A merge git stopped on and nobody concluded. With paths still unmerged it needs the person's
// resolution; with every conflict staged it only wants its commit; anything else staged is not
// this run's to conclude. Each is kept as it is.
Error unconcluded_merge(const workspace::OpenedSession& session, const StackBaseRequest& request,
                        const git::MergeInProgress& merge, git::StagedMerge staged) {
  // The path goes through command_line wherever it is printed, so a worktree path with blanks
  // still pastes as one argument.
  const std::string worktree = session.record.worktree.string();
  const std::string commit = shell_words::command_line({"git", "-C", worktree, "commit", "--no-edit"});
  // Unmerged paths are tested before staged, so staged has no effect while any remain.
  if (!merge.paths.empty())
    return Error::SyncConflict(fmt::format(
        "session {} holds the merge stack base {} stopped on, and {} {} still unmerged; nothing was changed. "
        "Resolve {}, stage the result with `{}`, conclude it with `{}` and run this again",
        session.record.token, request.branch, text::list_at_most_ten(merge.paths),
        merge.paths.size() == 1 ? "is" : "are", merge.paths.size() == 1 ? "it" : "them",
        shell_words::command_line({"git", "-C", worktree, "add", "--", "<path>"}), commit));
  if (staged == git::StagedMerge::Resolved)
    return Error::SyncConflict(fmt::format(
        "session {} holds the merge stack base {} stopped on with every conflict staged and nothing committed. "
        "Conclude it with `{}` and run this again",
        session.record.token, request.branch, commit));
  return Error::SyncConflict(fmt::format(
      "session {} holds an uncommitted merge of {} in stack base {} that is not exactly the merge this run makes "
      "next, so nothing was changed. Conclude it with `{}` or abandon it with `{}`, and run this again",
      session.record.token, merge.merge_head, request.branch, commit,
      shell_words::command_line({"git", "-C", worktree, "merge", "--abort"})));
}

Result<void> push_stack_base(const registry::HostOpener& hosts, const StackBaseRequest& request,
                             const std::string& identity, const workspace::OpenedSession& session) {
  // Resolves the branch in the session's clone. This one commit id goes to both the publication
  // check and the push, so what was checked is what gets pushed even if the branch moves in
  // between.
  auto checked = git::resolve_commit(session.record.clone, "refs/heads/" + request.branch);
  if (!checked)
    return Error::InvalidInput(fmt::format("stack base {} resolves to no commit in {}, so there is nothing to push",
                                           request.branch, git::path_text(session.record.clone)));
  boundary::PublicationInput publication;
  publication.repository = session.record.clone;
  publication.revision = *checked;
  // The base is the root as origin has it.
  publication.base = "refs/remotes/origin/" + request.root;
  publication.branch = request.branch;
  // Must come before the push: a refusal returns here with nothing sent.
  KORVEL_TRY(boundary::check_publication(hosts, identity, publication, boundary::TermScope::all_private()));
  KORVEL_TRY_ASSIGN(git::PushOutcome pushed, git::push_branch_no_verify(session.record.clone, request.branch, *checked));
  const auto* rejected = std::get_if<git::PushRejected>(&pushed);
  // Any push outcome other than a rejection counts as success.
  if (!rejected) return ok();
  std::string reason;
  if (auto first = git::push_rejection_reason(pushed)) {
    reason = *first;
  } else {
    // With no parsed reason, the last line that is not blank stands in for it: from "a", "b" and
    // an empty line it takes "b". If all are blank, the reason stays empty.
    auto lines = git::split_lines(rejected->text);
    std::string_view last;
    for (auto line : lines)
      if (!git::trim_view(line).empty()) last = line;
    reason = git::trimmed_text(last);
  }
  return Error::PushRejected(fmt::format(
      "the origin of {} declined stack base {}: {}. Nothing was replaced — a stack base is never force-pushed — so a "
      "branch somebody else moved is reported rather than overwritten",
      identity, request.branch, reason));
}

}  // namespace

Step merge_parents(const registry::HostOpener& hosts, const StackBaseRequest& request,
                   const registry::ResolvedRepository& repository, const std::string& trailer_key,
                   workspace::OpenedSession& session, const workspace::CloseSteps& close) {
  const std::string& identity = repository.identity;
  const std::filesystem::path worktree = session.record.worktree;

  // Comes before the conflict check because a conflicted outcome lists the parents with their
  // heads too.
  auto parents = resolve_parents(session, request, identity);
  if (!parents.ok()) return failure_of(parents.error());

  // A conflict whose every path is staged only wants its commit: the refusal below says so.
  if (session.conflict && !session.conflict->paths.empty())
    return conflicted_outcome(session, request, *parents,
                              ConflictReport{session.conflict->paths, session.conflict->merge_head,
                                             session.conflict->continued_tip});

  auto unresolved = git::has_unresolved_conflicts(worktree);
  if (!unresolved.ok()) return failure_of(unresolved.error());
  // Whatever is found in progress is kept, the session with it, unless it is concluded below.
  auto keep = [](Error e) { return MergeStepFailure{std::move(e), std::nullopt, true}; };
  // The staged argument is a placeholder here: with paths still unmerged, unconcluded_merge
  // returns before reading it.
  if (*unresolved && !(*unresolved)->paths.empty())
    return keep(unconcluded_merge(session, request, **unresolved, git::StagedMerge::Resolved));

  // Early errors must not cost someone a merge in progress: if one was found the session is kept,
  // otherwise it is closed.
  auto refuse = [&](Error e) { return *unresolved ? keep(std::move(e)) : failure_of(std::move(e)); };
  // Taken before this run commits anything. It is the point later failures return to, and it helps
  // tell Created from Advanced at the end.
  auto start = git::head_commit(worktree);
  if (!start.ok()) return refuse(start.error());
  auto root_commit = origin_commit(session, request, identity, request.root);
  if (!root_commit.ok()) return refuse(root_commit.error());

  // Root first, then parents as named. Both the recovery below and the merge loop walk this list,
  // so they agree on which merge comes next.
  std::vector<std::pair<std::string, std::string>> order{{request.root, *root_commit}};
  for (const auto& p : *parents) order.emplace_back(p.branch, p.head);

  if (*unresolved) {
    // A run stopped between git's MERGE_HEAD and its commit (killed, say) left its own merge:
    // the one this run makes next, with nothing else in it. Committing it is that merge.
    const git::MergeInProgress& stopped = **unresolved;
    std::optional<std::pair<std::string, std::string>> next;
    for (const auto& step : order) {
      // The first commit not yet in HEAD is the merge this run would make next. With root and
      // parent a contained and b not, next is b, and the stopped merge must be of b's head to be
      // concluded.
      auto contained = git::is_ancestor(worktree, step.second, "HEAD");
      if (!contained.ok()) return keep(contained.error());
      if (!*contained) {
        next = step;
        break;
      }
    }
    auto staged = git::staged_merge_state(worktree, stopped.merge_head);
    if (!staged.ok()) return keep(staged.error());
    // All three conditions guard against committing somebody else's work: there is a merge left to
    // make, it is of this very commit, and the staged state is clean. If origin has moved b since
    // the merge stopped, the ids differ and the merge is kept for its owner.
    if (!next || next->second != stopped.merge_head || *staged != git::StagedMerge::Clean)
      return keep(unconcluded_merge(session, request, stopped, *staged));
    // Uses the message the loop would have used, so the trailer is the same. The loop below then
    // finds this commit contained in HEAD and passes over it.
    auto committed =
        git::commit_quiet_checked(worktree, merge_message(request, trailer_key, next->first, next->second));
    if (!committed.ok()) return failure_with_put_back(committed.error(), worktree, *start);
  }

  for (const auto& [name, commit] : order) {
    // Asked afresh at each step, because an earlier merge may have brought this commit in: if b is
    // built on a, merging b first leaves nothing to do for a.
    auto contained = git::is_ancestor(worktree, commit, "HEAD");
    if (!contained.ok()) return failure_with_put_back(contained.error(), worktree, *start);
    if (*contained) continue;
    // Read before the merge, so that a conflict can report the tip the branch had when git
    // stopped.
    auto tip = git::head_commit(worktree);
    if (!tip.ok()) return failure_with_put_back(tip.error(), worktree, *start);
    const std::string message = merge_message(request, trailer_key, name, commit);
    auto run = git::merge_no_ff(worktree, message, commit);
    if (!run.ok()) return failure_with_put_back(run.error(), worktree, *start);
    if (run->code == 0) continue;
    // A nonzero exit may be a conflict or another failure, and unmerged paths tell them apart. A
    // conflict keeps the worktree as git left it, along with merges already made in this run, and
    // nothing is pushed; any other failure is put back.
    auto unmerged = git::conflicted_paths(worktree);
    if (!unmerged.ok()) return failure_with_put_back(unmerged.error(), worktree, *start);
    if (*unmerged) return conflicted_outcome(session, request, *parents, ConflictReport{(*unmerged)->paths, commit, *tip});
    return failure_with_put_back(
        Error::InvalidInput(fmt::format("git merge {} failed: {}", commit, git::failure_detail(*run))), worktree,
        *start);
  }

  auto head = git::head_commit(worktree);
  if (!head.ok()) return failure_with_put_back(head.error(), worktree, *start);
  auto on_origin = git::resolve_commit(session.record.execution_checkout, "refs/remotes/origin/" + request.branch);

  // Stays Unchanged, and nothing is pushed, when origin's copy of the branch is already at HEAD.
  // That can hold even for a fresh branch, since the comparison comes before fresh_branch is
  // looked at.
  StackBaseOutcomeKind kind = StackBaseOutcomeKind::Unchanged;
  if (!on_origin || *on_origin != *head) {
    kind = StackBaseOutcomeKind::Advanced;
    if (session.fresh_branch) {
      kind = StackBaseOutcomeKind::Created;
    } else if (!on_origin) {
      // Covers a branch that an earlier run started but origin does not have. If start lies within
      // the root's history, the branch held no commits of its own when this run began, so it
      // counts as Created; after a resolved conflict it does hold some and counts as Advanced.
      // HEAD would not serve here, as it now includes this run's merges.
      auto cut_from_root = git::is_ancestor(worktree, *start, *root_commit);
      if (!cut_from_root.ok()) return failure_with_put_back(cut_from_root.error(), worktree, *start);
      if (*cut_from_root) kind = StackBaseOutcomeKind::Created;
    }
    // A declined push also puts the worktree back, so merges origin refused do not stay on the
    // session's branch.
    auto pushed = push_stack_base(hosts, request, identity, session);
    if (!pushed.ok()) return failure_with_put_back(pushed.error(), worktree, *start);
  }

  // The assembly already stands at this point, so a session that will not close is a warning and
  // the outcome is still returned.
  auto closed = workspace::close_session(session.record.token, close);
  if (!closed.ok())
    std::fputs(fmt::format("korvel: stack base {} was assembled, and its session {} could not be closed: {}\n",
                           request.branch, session.record.token, closed.error().fmt())
                   .c_str(),
               stderr);

  StackBaseOutcome out;
  out.branch = request.branch;
  out.head = *head;
  out.parents = std::move(*parents);
  out.outcome = kind;
  record_assembled(session, request, out);
  return out;
}

}  // namespace korvel::stack_base
