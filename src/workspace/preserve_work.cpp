#include "workspace/preserve_work.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

#include "git/commit_kinds.hpp"
#include "git/history.hpp"
#include "git/index.hpp"
#include "git/merge.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "git/scans.hpp"
#include "git/verbs.hpp"
#include "policy/rules.hpp"
#include "registry/store.hpp"
#include "shell_words/shell_words.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "workspace/session_base.hpp"

namespace korvel::workspace {

namespace fs = std::filesystem;

Result<void> refuse_unfinished_merge(const fs::path& worktree, const std::string& branch, const std::string& way_out) {
  std::error_code ec;
  if (!fs::is_directory(worktree, ec) || ec) return ok();
  KORVEL_TRY_ASSIGN(auto merge, git::has_unresolved_conflicts(worktree));
  if (!merge) return ok();
  std::string state = merge->paths.empty() ? std::string("every conflicted path is staged, but the merge is not committed")
                                           : text::list_at_most_ten(merge->paths) + " still unmerged";
  std::string place = git::path_text(worktree);
  return Error::SyncConflict(fmt::format(
      "the worktree {} of branch {} holds an unfinished merge of {}: {}. The merge must be concluded first — "
      "committing or publishing the tree now would conclude it with whatever the files hold, markers included — so "
      "nothing was committed or pushed. Resolve each path, stage it and commit the merge with `{}`, or abandon it "
      "with `{}`; then {}",
      place, branch, merge->merge_head, state, shell_words::command_line({"git", "-C", place, "commit", "--no-edit"}),
      shell_words::command_line({"git", "-C", place, "merge", "--abort"}), way_out));
}

Result<void> refuse_other_branch(const workspace::Record& record, const std::string& way_out) {
  std::error_code ec;
  if (!fs::is_directory(record.worktree, ec) || ec) return ok();
  KORVEL_TRY_ASSIGN(std::string on, git::current_branch(record.worktree));
  if (on == "HEAD" || on == record.branch) return ok();
  const std::string place = git::path_text(record.worktree);
  if (!git::ref_exists(record.clone, "refs/heads/" + record.branch))
    return Error::InvalidInput(fmt::format(
        "the worktree {} of session {} now has the branch {} checked out, and the session's branch {} is gone from "
        "its clone: it was renamed (`git branch -m`) or deleted, so nothing is on the branch this session publishes. "
        "Nothing was committed or pushed. If {} is that work under a new name, give it back its name with `{}`; then "
        "{}",
        place, text::quoted(record.token), text::quoted(on), text::quoted(record.branch), text::quoted(on),
        shell_words::command_line({"git", "-C", place, "branch", "-m", on, record.branch}), way_out));
  return Error::InvalidInput(fmt::format(
      "the worktree {} of session {} now has the branch {} checked out, not the session's branch {}, which is what "
      "this session publishes. Nothing was committed or pushed. Switch it back with `{}` (what is committed on {} "
      "stays there); then {}",
      place, text::quoted(record.token), text::quoted(on), text::quoted(record.branch),
      shell_words::command_line({"git", "-C", place, "switch", record.branch}), text::quoted(on), way_out));
}

void say_committed(const workspace::Record& record, const std::string& commit, bool incomplete) {
  std::string line = "korvel: committed the worktree's uncommitted work as " + commit.substr(0, 12);
  if (incomplete) line += ", marked an incomplete step";
  auto paths = git::changed_paths(record.worktree, commit + "^", commit);
  if (paths) {
    std::vector<std::string> shown;
    for (const auto& p : *paths) shown.push_back(text::escaped_controls(p));
    line += ": " + text::list_at_most_ten(shown);
  } else {
    line += "; which files it holds cannot be listed: " + paths.error().fmt();
  }
  line += "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

Result<std::optional<std::string>> stopped_base_merge(const fs::path& worktree, const std::string& branch,
                                                      const std::string& base) {
  std::error_code ec;
  if (!fs::is_directory(worktree, ec) || ec) return std::optional<std::string>{};
  KORVEL_TRY_ASSIGN(auto merge, git::has_unresolved_conflicts(worktree));
  if (!merge || !merge->paths.empty()) return std::optional<std::string>{};
  const std::string base_ref = "refs/remotes/origin/" + base;
  if (!git::resolve_commit(worktree, base_ref)) return std::optional<std::string>{};
  KORVEL_TRY_ASSIGN(bool from_base, git::is_ancestor(git::RepoPair(worktree), merge->merge_head, base_ref));
  if (!from_base) return std::optional<std::string>{};
  KORVEL_TRY_ASSIGN(git::StagedMerge staged, git::staged_merge_state(worktree, merge->merge_head));
  if (staged != git::StagedMerge::Clean) return std::optional<std::string>{};
  // The message the catch-up gives its merge.
  return std::optional<std::string>(fmt::format("Merge {} into {}", git::shown_ref_name(base_ref), branch));
}

Result<bool> conclude_stopped_base_merge(const fs::path& worktree, const std::string& branch, const std::string& base) {
  KORVEL_TRY_ASSIGN(auto message, stopped_base_merge(worktree, branch, base));
  if (!message) return false;
  KORVEL_TRY(git::commit_quiet_checked(worktree, *message));
  return true;
}

Result<trailers::TrailerKeys> trailer_keys_from_rules() {
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  KORVEL_TRY_ASSIGN(policy::LoadedRules loaded, policy::load_rules(reg));
  if (loaded.rules.trailer_prefix) return trailers::TrailerKeys::from_prefix(*loaded.rules.trailer_prefix);
  return trailers::TrailerKeys::defaults();
}

namespace {

// Stages everything and commits it; none when, after staging, nothing differs from HEAD.
Result<std::optional<std::string>> commit_worktree(const workspace::Record& record, stream::EventStream& stream,
                                                   bool incomplete, const trailers::TrailerKeys& keys) {
  const fs::path& worktree = record.worktree;
  // `git add` passes over a file git is told not to look at: its mark comes off while the work is
  // staged and committed, and goes back after, when the file holds what the commit does.
  KORVEL_TRY_ASSIGN(std::vector<git::HiddenEdit> hidden, git::hidden_edits(worktree));
  KORVEL_TRY(git::mark_hidden_edits(worktree, hidden, false));
  auto committed = [&]() -> Result<bool> {
    KORVEL_TRY(git::add_all_checked(worktree));
    // The status can list what staging does not take (a submodule's own changes); only a staged
    // difference makes a commit, so that case is nothing to commit rather than a failed commit.
    KORVEL_TRY_ASSIGN(bool staged, git::has_staged_changes(worktree));
    if (!staged) return false;
    std::string message = incomplete
                              ? git::incomplete_step_message("work on " + record.branch, keys, record.change_base)
                              : "chore: preserve work on " + record.branch;
    KORVEL_TRY(git::commit_checked(worktree, message));
    return true;
  }();
  auto marked = git::mark_hidden_edits(worktree, hidden, true);
  if (!committed.ok()) return std::move(committed).error();
  KORVEL_TRY(std::move(marked));
  if (!*committed) return std::optional<std::string>{};
  KORVEL_TRY_ASSIGN(std::string head, git::head_commit(worktree));
  auto payload = stream::Value::object();
  payload.set("branch", stream::Value(record.branch));
  payload.set("sha", stream::Value(head));
  payload.set("provenance", stream::Value(incomplete ? "incomplete-step" : "complete"));
  stream::record_operation_event(stream, journal::EventKind::CommitPreserved, records::Phase::Development,
                                 std::move(payload), {}, journal::EventOutcome::none());
  return std::optional<std::string>(std::move(head));
}

}  // namespace

Result<PreservedSessionWork> preserve_session_work(const workspace::Record& record, stream::EventStream& stream,
                                            bool incomplete) {
  KORVEL_TRY(refuse_unfinished_merge(record.worktree, record.branch,
                                     "close the session, which abandons the merge and keeps every commit, or ask again"));
  KORVEL_TRY_ASSIGN(trailers::TrailerKeys keys, trailer_keys_from_rules());
  KORVEL_TRY_ASSIGN(bool dirty, git::is_dirty(record.worktree));
  std::optional<std::string> commit;
  if (dirty) {
    KORVEL_TRY_ASSIGN(commit, commit_worktree(record, stream, incomplete, keys));
  }
  KORVEL_TRY_ASSIGN(bool carried, git::fetch_branch_from_path(record.execution_checkout, record.clone, record.branch));
  if (!carried) {
    return Error::InvalidInput(fmt::format(
        "the execution checkout {} refused branch {}; it holds work this session's clone does not, so nothing outside "
        "the session carries this branch",
        git::path_text(record.execution_checkout), record.branch));
  }
  KORVEL_TRY_ASSIGN(std::string comparison, session_comparison_base(record));
  KORVEL_TRY_ASSIGN(bool marked,
                    git::range_has_incomplete_step(record.clone, comparison, git::branch_ref(record.branch), keys.incomplete_step_line));
  return PreservedSessionWork{record.branch, record.base, record.change_base, marked, std::move(commit)};
}

}  // namespace korvel::workspace
