#include "workspace/abandoned_runs.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "change_describe/change_describe.hpp"
#include "git/history.hpp"
#include "git/read_cache.hpp"
#include "git/git_text.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/verbs.hpp"
#include "git/worktrees.hpp"
#include "locks/locks.hpp"
#include "native_refs/native_refs.hpp"
#include "workspace/clone_probe.hpp"
#include "workspace/in_use.hpp"
#include "workspace/leftover_work.hpp"
#include "workspace/place_removal.hpp"
#include "workspace/places.hpp"
#include "workspace/preserve_work.hpp"
#include "workspace/session_store.hpp"

namespace korvel::workspace {

namespace fs = std::filesystem;

namespace {

struct Candidate {
  fs::path path;
  fs::file_time_type modified;
  locks::LockGuard lock;
  std::vector<git::RefTip> unpushed;
};

enum class CloneHolds { Nothing, Work, Unknown };

// An open session's run root, however spelled, or one a session or a process is using.
bool is_held_run_root(const fs::path& entry, const std::vector<Record>& records) {
  const bool open = std::any_of(records.begin(), records.end(), [&](const Record& r) {
    return r.state == SessionState::Open && same_place(r.run_root, entry);
  });
  return open || place_in_use(entry, records).has_value();
}

// The origin's branches as a repository last fetched them, name -> id; read from its files where
// they tell.
std::optional<std::map<std::string, std::string>> origin_view(const fs::path& dir) {
  if (auto refs = native_refs::origin_remote_refs(dir)) return refs;
  auto listed = git::origin_tracking_tips_checked(dir);
  if (!listed.ok()) return std::nullopt;
  constexpr std::string_view kPrefix = "refs/remotes/origin/";
  std::map<std::string, std::string> out;
  for (std::string_view line : git::split_lines(listed->out)) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.substr(space + 1).substr(0, kPrefix.size()) != kPrefix) continue;
    const std::string_view name = line.substr(space + 1 + kPrefix.size());
    if (name != "HEAD") out.emplace(std::string(name), std::string(line.substr(0, space)));
  }
  return out;
}

// What every abandoned run root of one pass is judged against: the execution checkout's view of
// the origin, fetched once (by the open itself, or here), and the base it names. Read only when
// a run root needs it.
class OriginJudge {
 public:
  OriginJudge(fs::path checkout, bool fetched) : checkout_(std::move(checkout)), fetched_(fetched) {}

  // The checkout's origin branches as fetched in this pass; none when it could not be asked.
  const std::optional<std::map<std::string, std::string>>& view() {
    read();
    return view_;
  }
  // The commit the origin's default branch is at, as the checkout fetched it.
  const std::optional<std::string>& base() {
    read();
    return base_;
  }
  const trailers::TrailerKeys& keys() {
    if (!keys_) {
      auto loaded = trailer_keys_from_rules();
      // Rules that cannot be read prove no landing under another prefix: only the default counts.
      keys_ = loaded.ok() ? std::move(loaded).value() : trailers::TrailerKeys::defaults();
    }
    return *keys_;
  }

 private:
  void read() {
    if (read_) return;
    read_ = true;
    if (!fetched_) {
      auto asked = git::fetch_origin_locked(checkout_);
      git::forget_thread_answers();
      if (!asked.ok()) return;
    }
    view_ = origin_view(checkout_);
    auto branch = git::default_branch_of_origin(checkout_);
    if (view_ && branch.ok()) {
      auto it = view_->find(*branch);
      if (it != view_->end()) base_ = it->second;
    }
  }

  fs::path checkout_;
  bool fetched_;
  bool read_ = false;
  std::optional<std::map<std::string, std::string>> view_;
  std::optional<std::string> base_;
  std::optional<trailers::TrailerKeys> keys_;
};

// Whether the clone's view of the origin is no older than the checkout's fresh one: each branch
// it copied is there at that commit or behind it. Its copies then vouch for nothing the origin
// dropped, and the clone need not be fetched.
bool view_is_current(const fs::path& clone, OriginJudge& judge) {
  const auto& fresh = judge.view();
  if (!fresh) return false;
  auto copied = origin_view(clone);
  if (!copied) return false;
  for (const auto& [name, id] : *copied) {
    auto it = fresh->find(name);
    if (it == fresh->end()) return false;
    if (it->second == id) continue;
    auto behind = git::is_ancestor(git::RepoPair(clone), id, it->second);
    if (!behind.ok() || !*behind) return false;
  }
  return true;
}

// Whether the clone's directory holds nothing but its `.git`, as a clone cut before its checkout.
bool holds_only_its_git_dir(const fs::path& clone) {
  std::error_code ec;
  for (fs::directory_iterator it(clone, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename() != ".git") return false;
  return !ec;
}

struct Examined {
  CloneHolds holds = CloneHolds::Unknown;
  std::vector<git::RefTip> unpushed;  // the branches holding work the base does not hold
  std::vector<std::string> landed;    // tips, and detached HEADs, whose work the base holds
  bool storeless = false;             // a clone with no object store, which holds nothing
};

// Whether the base holds the work of `revision` in the clone (a squash landing, as the landing
// trailer records it, or the same changes there); doubt says no.
bool landed_on_base(const fs::path& clone, const std::string& revision, OriginJudge& judge) {
  const auto& base = judge.base();
  if (!base) return false;
  auto held = change_describe::base_holds_work_of(git::RepoPair(clone), *base, revision, judge.keys());
  return held.ok() && *held;
}

// A worktree of the run root whose adding a killed open cut short holds only what its checkout
// wrote when every file there reads as its HEAD has it: it goes, and the run root is judged
// without it. One holding anything else stays, and keeps the run root.
void finish_half_made_worktrees(const fs::path& root, const fs::path& clone) {
  auto worktrees = git::list_worktrees(clone);
  if (!worktrees.ok()) return;
  for (const git::WorktreeEntry& w : *worktrees) {
    if (same_place(w.path, clone) || !same_place(w.path.parent_path(), root)) continue;
    if (!git::is_half_made_worktree(w.path)) continue;
    auto foreign = git::path_not_from_head(w.path);
    if (!foreign.ok() || *foreign) continue;
    (void)git::remove_worktree_even_locked(clone, w.path);
    git::forget_thread_answers();
  }
}

// What a run clone holds beyond the origin and the base. Its branches and detached HEADs whose
// work the base holds count as landed; a clone git cannot read while it still looks like a
// repository is not known to hold nothing.
Examined examine_clone(const fs::path& clone, OriginJudge& judge) {
  Examined out;
  if (!git::is_work_tree(clone)) {
    out.storeless = has_no_object_store(clone) && holds_only_its_git_dir(clone);
    out.holds = out.storeless || !may_hold_a_repository(clone) ? CloneHolds::Nothing : CloneHolds::Unknown;
    return out;
  }
  finish_half_made_worktrees(clone.parent_path(), clone);
  // Branches the origin deleted since the clone last fetched must not vouch for anything: a view
  // older than the checkout's is fetched once, and is current from then on.
  if (!view_is_current(clone, judge)) {
    auto asked = git::fetch_origin_locked(clone);
    git::forget_thread_answers();
    if (!asked.ok()) return out;
  }
  auto listing = git::unpushed_branches(clone);
  if (!listing.ok()) return out;
  for (git::RefTip& branch : *listing) {
    if (landed_on_base(clone, git::branch_ref(branch.name), judge)) out.landed.push_back(branch.tip);
    else out.unpushed.push_back(std::move(branch));
  }
  // A worktree left detached at its session's own commits once its branch was retired.
  auto worktrees = git::list_worktrees(clone);
  if (!worktrees.ok()) return out;
  for (const git::WorktreeEntry& w : *worktrees) {
    if (w.branch) continue;
    auto head = git::resolve_commit(w.path, "HEAD");
    if (head && landed_on_base(clone, *head, judge))
      out.landed.push_back(*head);
  }
  out.holds = out.unpushed.empty() ? CloneHolds::Nothing : CloneHolds::Work;
  return out;
}

// True only when every branch is resolved in the clone and its tip is reachable from the
// execution checkout's references.
bool carried_by(const fs::path& clone, const std::vector<git::RefTip>& branches, const fs::path& execution_checkout) {
  for (const git::RefTip& branch : branches) {
    auto tip = git::resolve_commit(clone, "refs/heads/" + branch.name);
    if (!tip || !git::is_covered_by_refs(execution_checkout, *tip)) return false;
  }
  return true;
}

// Work no branch listing shows: a worktree left with uncommitted changes or in the middle of an
// operation (its session's record may be gone while it still works there), a stash, or commits
// on a detached HEAD, a tag or any other ref that neither the origin, the base, the checkout the
// clone borrows from nor a landing carries. Such a run root is kept whatever its age.
bool holds_unlisted_work(const fs::path& root, const Examined& examined) {
  const fs::path clone = root / "clone";
  // A run root without a clone that answers still goes whole: nothing below it may be lost.
  if (!git::is_work_tree(clone)) {
    std::vector<fs::path> skip;
    if (examined.storeless) skip.push_back(clone);
    return repositories_work(root, skip).has_value();
  }
  CloneScope scope;
  scope.safe = examined.landed;
  // The clone's view of the origin is current by now.
  scope.fetch = false;
  scope.branches_judged_elsewhere = true;
  scope.lender_vouches = true;
  scope.ignored_files_count = false;
  if (clone_leftover_work(clone, scope)) return true;
  // A repository anywhere else in the run root goes with it.
  return repositories_work(root, {clone}).has_value();
}

// Taken out of the family whole: what a cut-short deletion leaves is finished by the next open,
// never judged as an abandoned run root. What cannot be removed stays, as it is or under the
// removed name, for the next open.
void remove_run_root(const fs::path& root) { (void)remove_place(root); }

}  // namespace

Result<void> prune_abandoned_run_roots(const fs::path& runs_dir, const fs::path& execution_checkout,
                                       const PruneOptions& options) {
  OriginJudge judge(execution_checkout, options.checkout_fetched);
  (void)finish_place_removals(runs_dir);
  std::error_code ec;
  fs::directory_iterator it(runs_dir, ec);
  if (ec) return ok();
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  KORVEL_TRY_ASSIGN(std::vector<Record> records, list_session_records());
  std::vector<Candidate> candidates;
  for (const fs::path& entry : entries) {
    std::error_code st_ec;
    const fs::file_status status = fs::symlink_status(entry, st_ec);
    if (st_ec || status.type() != fs::file_type::directory || is_removed_place(entry)) continue;
    if (is_held_run_root(entry, records)) continue;
    KORVEL_TRY_ASSIGN(std::optional<locks::LockGuard> lock, locks::try_lock("run:" + entry.string(), false));
    if (!lock) continue;
    // An adopt may have re-opened it between the listing and the lock.
    KORVEL_TRY_ASSIGN(std::vector<Record> records_now, list_session_records());
    if (is_held_run_root(entry, records_now)) continue;
    // A worktree a close took out was judged then; what is left of it is not judged again.
    (void)finish_run_root_removals(entry);
    Examined examined = examine_clone(entry / "clone", judge);
    const CloneHolds holds = examined.holds;
    if (holds == CloneHolds::Unknown || holds_unlisted_work(entry, examined)) continue;
    switch (holds) {
      case CloneHolds::Nothing:
        if (options.before_removal) options.before_removal(entry);
        remove_run_root(entry);
        break;
      case CloneHolds::Unknown:
        break;
      case CloneHolds::Work: {
        std::error_code mt_ec;
        fs::file_time_type modified = fs::last_write_time(entry, mt_ec);
        if (mt_ec) modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
        candidates.push_back({entry, modified, std::move(*lock), std::move(examined.unpushed)});
        break;
      }
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
  for (std::size_t i = kKeptAbandonedRunRoots; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (!carried_by(c.path / "clone", c.unpushed, execution_checkout)) continue;
    if (options.before_removal) options.before_removal(c.path);
    remove_run_root(c.path);
  }
  return ok();
}

}  // namespace korvel::workspace
