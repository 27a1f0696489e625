#include "workspace/abandoned_runs.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "git/read_cache.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "locks/locks.hpp"
#include "workspace/clone_probe.hpp"
#include "workspace/in_use.hpp"
#include "workspace/leftover_work.hpp"
#include "workspace/place_removal.hpp"
#include "workspace/places.hpp"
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

// Whether a run clone holds branches with commits the origin lacks. A clone that git cannot
// read while it still looks like a repository is not known to hold nothing.
// `fetched` tells whether the origin was fetched for it.
CloneHolds examine_clone(const fs::path& clone, std::vector<git::RefTip>& unpushed, bool& fetched) {
  if (!git::is_work_tree(clone)) return may_hold_a_repository(clone) ? CloneHolds::Unknown : CloneHolds::Nothing;
  auto listing = git::unpushed_branches(clone);
  if (!listing.ok()) return CloneHolds::Unknown;
  unpushed = std::move(listing).value();
  if (!unpushed.empty()) return CloneHolds::Work;
  // Nothing unpushed by the last fetch: asked again against what the origin holds now, so that a
  // branch deleted there since vouches for nothing. An origin that cannot be asked vouches for nothing.
  auto asked = git::fetch_origin_locked(clone);
  git::forget_thread_answers();
  if (!asked.ok()) return CloneHolds::Unknown;
  fetched = true;
  listing = git::unpushed_branches(clone);
  if (!listing.ok()) return CloneHolds::Unknown;
  unpushed = std::move(listing).value();
  return unpushed.empty() ? CloneHolds::Nothing : CloneHolds::Work;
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
// on a detached HEAD, a tag or any other ref that neither the origin nor the checkout the clone
// borrows from carries. Such a run root is kept whatever its age.
// `fetch`: whether the origin still needs asking (the clone's examination may have just done it).
bool holds_unlisted_work(const fs::path& root, bool fetch) {
  const fs::path clone = root / "clone";
  // A run root without a clone that answers still goes whole: nothing below it may be lost.
  if (!git::is_work_tree(clone)) return repositories_work(root, {}).has_value();
  CloneScope scope;
  scope.fetch = fetch;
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

Result<void> prune_abandoned_run_roots(const fs::path& runs_dir, const fs::path& execution_checkout) {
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
    std::vector<git::RefTip> unpushed;
    bool fetched = false;
    const CloneHolds holds = examine_clone(entry / "clone", unpushed, fetched);
    if (holds == CloneHolds::Unknown || holds_unlisted_work(entry, !fetched)) continue;
    switch (holds) {
      case CloneHolds::Nothing:
        remove_run_root(entry);
        break;
      case CloneHolds::Unknown:
        break;
      case CloneHolds::Work: {
        std::error_code mt_ec;
        fs::file_time_type modified = fs::last_write_time(entry, mt_ec);
        if (mt_ec) modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
        candidates.push_back({entry, modified, std::move(*lock), std::move(unpushed)});
        break;
      }
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
  for (std::size_t i = kKeptAbandonedRunRoots; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (carried_by(c.path / "clone", c.unpushed, execution_checkout)) remove_run_root(c.path);
  }
  return ok();
}

}  // namespace korvel::workspace
