#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <system_error>

#include "git/git_text.hpp"
#include "git/merge.hpp"
#include "git/read_cache.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "git/verbs.hpp"
#include "git/worktrees.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "shell_words/shell_words.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"
#include "workspace/leftover_work.hpp"
#include "workspace/place_removal.hpp"
#include "workspace/preserve_work.hpp"
#include "workspace/session_store.hpp"
#include "workspace/slot_return.hpp"
#include "workspace/start_point.hpp"
#include "workspace/worktree_work.hpp"
#include "workspaces/workspace_settings.hpp"

namespace korvel::workspace {

namespace fs = std::filesystem;

namespace {

// Detached, clean, and not standing on commits only its HEAD holds (the next placement would
// move HEAD off them); a question that fails answers "not idle".
bool worktree_is_idle(const fs::path& worktree) {
  auto on = git::current_branch(worktree);
  if (!on.ok() || *on != "HEAD") return false;
  auto dirty = git::is_dirty(worktree);
  return dirty.ok() && !*dirty && !has_loose_commits(worktree);
}

// Whether every commit the rescued branches hold beyond origin is a landing record a publication
// of the session made: an empty commit on one parent whose subject records the landing of the
// session's branch (the publication's own wording). Any doubt answers no.
bool only_landing_records(const Record& record, const std::vector<RescuedBranch>& rescued) {
  const std::string subject = "chore: record the landing of " + record.branch;
  for (const RescuedBranch& r : rescued) {
    auto listed = git::unpushed_commit_trees(record.clone, r.branch);
    if (!listed.ok() || listed->code != 0) return false;
    std::string_view rest = listed->out;
    bool any = false;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (line.empty()) continue;
      const std::size_t tab = line.find('\t');
      if (tab == std::string_view::npos || line.substr(tab + 1) != subject) return false;
      const std::string_view ids = line.substr(0, tab);
      const std::size_t space = ids.find(' ');
      if (space == std::string_view::npos || ids.find(' ', space + 1) != std::string_view::npos) return false;
      const std::string tree(ids.substr(0, space));
      const std::string parent(ids.substr(space + 1));
      auto parent_tree = git::rev_parse_verify_quiet(record.clone, parent + "^{tree}");
      if (!parent_tree.ok() || parent_tree->code != 0) return false;
      std::string_view got = parent_tree->out;
      while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.remove_suffix(1);
      if (got != tree) return false;
      any = true;
    }
    if (!any) return false;
  }
  return true;
}

// Component by component; a trailing separator does not matter.
fs::path place_form(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

// One directory written two ways: "." and ".." resolved as text, repeated and trailing separators
// aside.
bool same_normalized_dir(const fs::path& a, const fs::path& b) { return place_form(a) == place_form(b); }

// A record file whose time cannot be read counts as written at the epoch.
fs::file_time_type record_time(const std::string& token) {
  const auto epoch = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
  auto path = session_record_path(token);
  if (!path.ok()) return epoch;
  std::error_code ec;
  auto t = fs::last_write_time(*path, ec);
  return ec ? epoch : t;
}

Result<void> refuse_unclaimed_work(const fs::path& slot, const fs::path& worktree, const std::string& on) {
  KORVEL_TRY_ASSIGN(bool dirty, git::is_dirty(worktree));
  bool loose = on == "HEAD" && has_loose_commits(worktree);
  // A stopped operation leaves no change behind to see, and the return would abandon it.
  KORVEL_TRY_ASSIGN(auto op, git::operation_in_progress(worktree));
  if (!dirty && !loose && !op) return ok();
  std::string what = dirty && loose ? "uncommitted changes and commits on a detached HEAD that no branch carries"
                     : dirty        ? "uncommitted changes"
                     : loose        ? "commits on a detached HEAD that no branch carries"
                                    : op->what + " in progress";
  return Error::InvalidInput(fmt::format(
      "the slot {} is in use by no session this host has a record of, and its worktree {} holds {}; returning it "
      "would throw that away, so the slot was not reused. Commit the work to a branch in {} (or discard it there) "
      "and open the session again",
      git::path_text(slot), git::path_text(worktree), what, git::path_text(worktree)));
}

// A run worktree is removed only while it stands where its settlement left it: a commit or an edit
// made there since (the agent still at work) would go with it.
Result<void> refuse_moved_worktree(const Record& record, const std::string& settled_head) {
  // Read from the worktree's files now, never from what a read scope kept of them.
  auto head = git::read_fresh([&] { return git::head_commit(record.worktree); });
  std::string what;
  if (!head.ok()) {
    what = "its HEAD could not be read again: " + head.error().fmt();
  } else if (*head != settled_head) {
    what = fmt::format("its HEAD moved from {} to {}", settled_head, *head);
  } else {
    auto dirty = git::is_dirty(record.worktree);
    if (!dirty.ok()) what = "whether it holds new changes could not be told: " + dirty.error().fmt();
    else if (*dirty) what = "it holds changes made after its work was kept";
    else return ok();
  }
  return Error::InvalidInput(fmt::format(
      "session {} was not closed: its worktree {} changed while it was being closed ({}), so it was not {}. "
      "Re-run `{}`, which keeps that work too",
      text::quoted(record.token), git::path_text(record.worktree), what, record.slot ? "given back" : "removed",
      shell_words::command_line({"korvel", "session", "close", record.token})));
}

// The return resets and cleans the worktree: what was written there after its work was kept (a
// process the agent started still at work) would go with it.
Result<void> return_settled_slot(const Record& record, const std::vector<std::string>& delete_entries,
                                 const PreservedWork& preserved) {
  if (preserved.settled_head) KORVEL_TRY(refuse_moved_worktree(record, *preserved.settled_head));
  return return_session_slot(record, delete_entries, preserved.carried ? preserved.carried_tip : std::nullopt);
}

}  // namespace

bool has_loose_commits(const fs::path& worktree) {
  auto out = git::count_head_beyond_refs(worktree);
  return !out.ok() || out->code != 0 || git::trimmed_text(out->out) != "0";
}

namespace {

// A merge being resolved (or a rebase, a cherry-pick, a revert, a bisect) is someone's work under
// way: neither committed as it stands nor abandoned, so nothing is settled until it is concluded.
Result<void> refuse_operation_in_progress(const Record& record) {
  if (!leads_to_directory(record.worktree)) return ok();
  KORVEL_TRY_ASSIGN(auto op, git::operation_in_progress(record.worktree));
  if (!op) return ok();
  const std::string place = git::path_text(record.worktree);
  std::vector<std::string> abort{"git", "-C", place};
  abort.insert(abort.end(), op->abort.begin(), op->abort.end());
  return Error::SyncConflict(fmt::format(
      "the worktree {} of session {} is in the middle of {}, which korvel leaves to whoever is working there: "
      "nothing was committed, reset or given back. Conclude it in {}, or abandon it with `{}`, then ask again",
      place, text::quoted(record.token), op->what, place, shell_words::command_line(abort)));
}

// A submodule's own edits and new files are in no commit of the worktree: reset, cleaned or
// removed with it, they would be lost, and a slot left holding them is never idle again.
Result<void> refuse_dirty_submodules(const Record& record) {
  // Without a .gitmodules there is no submodule to ask about (a bare gitlink is a nested
  // repository, refused on its own), and no process is started.
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(record.worktree / ".gitmodules", ec))) return ok();
  KORVEL_TRY_ASSIGN(auto found, git::submodules_with_own_changes(record.worktree));
  if (found.empty()) return ok();
  std::vector<std::string> dirty;
  for (const std::string& path : found) dirty.push_back(text::escaped_controls(path));
  const std::string place = git::path_text(record.worktree);
  const bool one = dirty.size() == 1;
  return Error::InvalidInput(fmt::format(
      "session {} was not closed: {} {} of its worktree {} {} uncommitted changes, which no commit of the worktree "
      "takes and {} would lose. Commit them in {} (and push them to {} remote) or discard them there, then re-run "
      "`{}`",
      text::quoted(record.token), one ? "the submodule" : "the submodules", text::list_at_most_ten(dirty), place,
      one ? "holds" : "hold", record.slot ? "giving the slot back" : "removing the worktree", one ? "it" : "each",
      one ? "its" : "their", shell_words::command_line({"korvel", "session", "close", record.token})));
}

}  // namespace

Result<PreservedWork> preserve_and_carry(const Record& record, stream::EventStream& stream, bool incomplete) {
  KORVEL_TRY(refuse_operation_in_progress(record));
  PreservedWork preserved;
  if (leads_to_directory(record.worktree)) {
    KORVEL_TRY_ASSIGN(bool dirty, git::is_dirty(record.worktree));
    if (dirty) {
      KORVEL_TRY_ASSIGN(std::string before, git::head_commit(record.worktree));
      auto kept = workspace::preserve_session_work(record, stream, incomplete);
      if (kept.ok()) {
        preserved.commit = kept->commit;
        if (preserved.commit) say_committed(record, *preserved.commit, incomplete);
      } else {
        // The preserving step also carries the branch and fails when the execution checkout will
        // not take it; once its commit is made, that is reported below as not carried.
        auto after = git::head_commit(record.worktree);
        auto still_dirty = git::is_dirty(record.worktree);
        if (!after.ok() || *after == before || !still_dirty.ok() || *still_dirty) return std::move(kept).error();
        preserved.commit = *after;
        say_committed(record, *preserved.commit, incomplete);
      }
    }
  }
  if (leads_to_directory(record.worktree)) {
    KORVEL_TRY(refuse_dirty_submodules(record));
    auto head = git::head_commit(record.worktree);
    if (head.ok()) preserved.settled_head = *head;
  }
  auto fetched = git::fetch_branch_from_path(record.execution_checkout, record.clone, record.branch);
  preserved.carried = fetched.ok() && *fetched;
  if (preserved.carried) preserved.carried_tip = git::resolve_commit(record.execution_checkout, "refs/heads/" + record.branch);
  return preserved;
}

namespace {

// Preserving records a repository nested in the worktree as a bare link, and giving the worktree
// back would delete (or hand to the next session) the only copy of its commits and files.
Result<void> refuse_nested_repositories(const Record& record) {
  if (!leads_to_directory(record.worktree)) return ok();
  // Submodules' repositories live in the worktree's own git directory, which removing the
  // worktree deletes: their commits no remote holds are lost with it.
  if (auto admin = git::own_git_dir(record.worktree); admin.ok()) {
    if (auto work = module_repositories_work(*admin)) {
      return Error::InvalidInput(fmt::format(
          "session {} was not closed: {}, and closing the session would remove it with the worktree. Push that work "
          "to the submodule's remote, then re-run `{}`",
          text::quoted(record.token), leftover_work_text(*work),
          shell_words::command_line({"korvel", "session", "close", record.token})));
    }
  }
  auto nested = nested_repositories(record.worktree);
  if (nested.stop)
    return Error::InvalidInput(fmt::format("session {} was not closed: {}", text::quoted(record.token),
                                           leftover_work_text(*nested.stop)));
  if (nested.repositories.empty()) return ok();
  std::vector<std::string> names;
  for (const auto& p : nested.repositories) names.push_back(git::path_text(p));
  const bool one = names.size() == 1;
  return Error::InvalidInput(fmt::format(
      "session {} was not closed: its worktree {} holds {} of {} own at {}, whose commits and files its branch "
      "cannot carry and giving the worktree back would lose. Move {} out of the worktree (or push {} work "
      "somewhere), then re-run `{}`",
      text::quoted(record.token), git::path_text(record.worktree), one ? "a repository" : "repositories",
      one ? "its" : "their", text::list_at_most_ten(names), one ? "it" : "them", one ? "its" : "their",
      shell_words::command_line({"korvel", "session", "close", record.token})));
}

// Removing a run clone's worktree deletes its HEAD's reflog, the only way back to a commit left
// behind by a reset or by switching away from a detached HEAD.
Result<void> refuse_reflog_only_work(const Record& record) {
  auto work = worktree_reflog_work(record.worktree);
  if (!work) return ok();
  if (work->kind != LeftoverWork::Kind::Reflog)
    return Error::InvalidInput(fmt::format("session {} was not closed: {}", text::quoted(record.token),
                                           leftover_work_text(*work)));
  return Error::InvalidInput(fmt::format(
      "session {} was not closed: its worktree {} holds {} commit(s) that only its reflog leads to (the newest {}), "
      "which removing the worktree would lose. Put them on a branch (`{}`), then re-run `{}`",
      text::quoted(record.token), git::path_text(record.worktree), work->commits, work->detail,
      shell_words::command_line({"git", "branch", record.branch + "-kept", work->detail}),
      shell_words::command_line({"korvel", "session", "close", record.token})));
}

// The worktree goes out of its place whole before anything of it is deleted, so that a removal
// stopped half-way (killed, or by a file it cannot delete) never leaves half a worktree for the
// next close to take for the session's; the session stays open, its work already on its branch.
Result<void> remove_run_worktree(const Record& record) {
  auto failure = remove_linked_worktree(record.worktree);
  if (!failure) return ok();
  const std::string place = git::path_text(record.worktree);
  const std::string again = shell_words::command_line({"korvel", "session", "close", record.token});
  if (!failure->left)
    return Error::InvalidInput(fmt::format(
        "session {} was not closed: its worktree {} could not be removed ({}). Its work is kept on the branch {} in "
        "{}. Clear what stopped the removal, then re-run `{}`",
        text::quoted(record.token), place, failure->reason, text::quoted(record.branch), git::path_text(record.clone),
        again));
  return Error::InvalidInput(fmt::format(
      "session {} was not closed: its worktree {} could not be removed ({}); it was taken out of its place, and what "
      "is left of it is at {}. Its work is kept on the branch {} in {}. Clear what stopped the removal, finish it "
      "with `{}`, then re-run `{}`",
      text::quoted(record.token), place, failure->reason, git::path_text(*failure->left), text::quoted(record.branch),
      git::path_text(record.clone), shell_words::command_line({"rm", "-rf", "--", git::path_text(*failure->left)}),
      again));
}

// What an earlier close took out of the run root and could not delete is still there: the
// close says what is left and what finishes it, as the close that left it did.
Result<void> refuse_unfinished_removal(const Record& record, const std::vector<PlaceRemovalFailure>& unfinished) {
  std::vector<std::string> left, finish;
  for (const PlaceRemovalFailure& f : unfinished) {
    if (f.left) {
      left.push_back(fmt::format("{} ({})", git::path_text(*f.left), f.reason));
      finish.push_back(shell_words::command_line({"rm", "-rf", "--", git::path_text(*f.left)}));
    } else {
      left.push_back(f.reason);
    }
  }
  const std::string again = shell_words::command_line({"korvel", "session", "close", record.token});
  const std::string steps = finish.empty() ? fmt::format("Clear what stopped it, then re-run `{}`", again)
                                           : fmt::format("Clear what stopped the removal, finish it with `{}`, then "
                                                         "re-run `{}`",
                                                         text::join(finish, " && "), again);
  return Error::InvalidInput(fmt::format(
      "session {} was not closed: what an earlier close took out of its run root {} could not all be removed: {}. "
      "Its work is kept on the branch {} in {}. {}",
      text::quoted(record.token), git::path_text(record.run_root), text::list_at_most_ten(left),
      text::quoted(record.branch), git::path_text(record.clone), steps));
}

}  // namespace

Result<void> settle_session_places(const Record& record, stream::EventStream& stream, records::Value& report) {
  // What a close cut short took out of the run root goes first: its clone then keeps no record of
  // a worktree that is away.
  std::vector<PlaceRemovalFailure> unfinished;
  if (!record.slot) unfinished = finish_run_root_removals(record.run_root);
  KORVEL_TRY(refuse_nested_repositories(record));
  KORVEL_TRY_ASSIGN(PreservedWork preserved, preserve_and_carry(record, stream));
  if (preserved.commit) report.set("preserved", *preserved.commit);
  if (!preserved.carried) report.set("retained", git::path_text(record.clone));
  KORVEL_TRY_ASSIGN(auto rescued, rescue_stray_branches(record));
  if (!rescued.empty()) return unreachable_work_refusal(record, rescued);
  if (record.slot) {
    std::vector<std::string> entries;
    KORVEL_TRY_ASSIGN(registry::Registry registry, registry::load());
    auto resolved = registry::resolve_repository(registry, record.identity);
    if (resolved.ok()) {
      KORVEL_TRY_ASSIGN(workspaces::WorkspaceSettings settings, workspaces::load_settings(*resolved));
      entries = std::move(settings.delete_entries);
    }
    KORVEL_TRY(return_settled_slot(record, entries, preserved));
    records::Value returned = records::Value::object();
    returned.set("slot", static_cast<unsigned>(*record.slot));
    report.set("returned", std::move(returned));
    return ok();
  }
  if (leads_to_directory(record.worktree)) {
    if (preserved.settled_head) KORVEL_TRY(refuse_moved_worktree(record, *preserved.settled_head));
    KORVEL_TRY(refuse_reflog_only_work(record));
    KORVEL_TRY(remove_run_worktree(record));
  }
  // A close whose removal stopped half-way is not done while what it left still stands.
  if (!unfinished.empty()) return refuse_unfinished_removal(record, unfinished);
  return ok();
}

Result<void> recycle_slot(const fs::path& slot, const std::vector<std::string>& delete_entries, bool* own_leftovers) {
  fs::path worktree = slot / "worktree";
  if (worktree_is_idle(worktree)) return ok();
  KORVEL_TRY_ASSIGN(std::string on, git::current_branch(worktree));
  KORVEL_TRY_ASSIGN(auto records, list_session_records());
  const Record* last = nullptr;
  bool last_on_branch = false;
  fs::file_time_type last_time{};
  for (const auto& r : records) {
    if (!same_normalized_dir(r.run_root, slot)) continue;
    bool on_branch = r.branch == on;
    auto t = record_time(r.token);
    if (!last || std::tie(on_branch, t) >= std::tie(last_on_branch, last_time)) {
      last = &r;
      last_on_branch = on_branch;
      last_time = t;
    }
  }
  if (last) {
    KORVEL_TRY_ASSIGN(stream::EventStream stream, stream::open(last->token));
    KORVEL_TRY_ASSIGN(PreservedWork preserved, preserve_and_carry(*last, stream, true));
    KORVEL_TRY_ASSIGN(auto rescued, rescue_stray_branches(*last));
    if (!rescued.empty()) {
      if (own_leftovers)
        *own_leftovers = last->state == SessionState::Closed && only_landing_records(*last, rescued);
      return unreachable_work_refusal(*last, rescued);
    }
    return return_settled_slot(*last, delete_entries, preserved);
  }
  // No record speaks for the slot, so nothing could preserve what its worktree holds; returning it
  // would reset that away.
  KORVEL_TRY(refuse_unclaimed_work(slot, worktree, on));
  fs::path clone = slot / "clone";
  auto base = git::default_branch_of_origin(clone);
  std::string start = start_point(clone, base.ok() ? *base : std::string("HEAD"));
  return return_slot_worktree(worktree, start, delete_entries);
}

}  // namespace korvel::workspace
