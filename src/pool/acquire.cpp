#include "pool/acquire.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <sys/stat.h>

#include <fmt/format.h>

#include "git/refs.hpp"
#include "git/git_text.hpp"
#include "git/worktrees.hpp"
#include "home_files/home_files.hpp"
#include "platform/system.hpp"
#include "text/text.hpp"
#include "workspace/in_use.hpp"
#include "workspace/liveness.hpp"
#include "workspace/place_removal.hpp"
#include "workspace/session_holder.hpp"
#include "workspace/session_store.hpp"
#include "workspace/worktree_work.hpp"
#include "git/read_cache.hpp"

namespace fs = std::filesystem;

namespace korvel::pool {

using workspace::PoolAdmission;
using workspace::SlotLease;
using workspace::SlotRequest;
using workspace::SlotReuse;

namespace {

// Deletes a directory with everything in it; a symbolic link there is removed, never followed.
std::error_code delete_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  git::forget_thread_answers();
  return ec;
}

bool entry_exists(const fs::path& path) { return platform::entry_type(path).error != ENOENT; }

// Tries the run lock of a slot without waiting.
Result<std::optional<locks::LockGuard>> try_run_lock(const fs::path& slot_dir) {
  return locks::try_lock(run_lock_name(slot_dir), false);
}

// The number of the closed slot session that last worked on the continued branch.
Result<std::optional<std::uint32_t>> preferred_slot(const SlotRequest& request) {
  if (!request.continued_branch) return std::optional<std::uint32_t>();
  KORVEL_TRY_ASSIGN(auto records, workspace::list_session_records());
  std::optional<std::uint32_t> chosen;
  std::chrono::system_clock::time_point newest{};
  for (const auto& r : records) {
    if (r.identity != request.identity || r.branch != *request.continued_branch ||
        r.state != workspace::SessionState::Closed || !r.slot)
      continue;
    std::chrono::system_clock::time_point written{};
    if (auto path = workspace::session_record_path(r.token))
      if (auto times = platform::file_times(*path)) written = times->modified;
    if (!chosen || written > newest) {
      chosen = r.slot;
      newest = written;
    }
  }
  return chosen;
}

std::string session_text(const workspace::Record& s) {
  const bool live = !workspace::session_holder(s).stale;
  return fmt::format("session {} on {} in {}, opened by pid {} ({})", s.token, s.branch, s.worktree.string(),
                     s.owner_pid, live ? "live" : "stale");
}

Error exhausted(const SlotRequest& request, const PoolListing& listing, std::uint32_t overflow,
                std::uint64_t overflow_in_use) {
  std::uint64_t idle = 0, in_use = 0, maintaining = 0;
  std::vector<std::string> held;
  for (const ListedSlot& slot : listing.slots) {
    const SlotCondition& c = slot.inspection.condition;
    if (is_idle(c)) {
      ++idle;
      held.push_back(fmt::format("slot {}: idle, bound to {}", slot.number,
                                 slot.inspection.record ? slot.inspection.record->execution_checkout.string()
                                                        : std::string("(unknown)")));
    } else if (const auto* u = std::get_if<SlotInUse>(&c)) {
      ++in_use;
      auto found = std::find_if(listing.sessions.begin(), listing.sessions.end(),
                                [&](const workspace::Record& s) { return s.token == u->token; });
      held.push_back(found != listing.sessions.end() ? fmt::format("slot {}: {}", slot.number, session_text(*found))
                                                     : fmt::format("slot {}: session {}", slot.number, u->token));
    } else if (const auto* m = std::get_if<SlotMaintaining>(&c)) {
      ++maintaining;
      held.push_back(fmt::format("slot {}: a maintenance run, pid {}, since {}", slot.number, m->pid, m->since));
    } else {
      held.push_back(fmt::format("slot {}: broken — {}", slot.number, std::get<SlotBroken>(c).reason));
    }
  }
  for (const workspace::Record& s : listing.sessions)
    if (!s.slot) held.push_back("under runs/: " + session_text(s));
  std::string held_text = "Nothing holds it";
  if (!held.empty()) {
    held_text = "Held by: ";
    for (std::size_t i = 0; i < held.size(); ++i) held_text += (i ? "; " : "") + held[i];
  }
  auto home = home_files::home_dir();
  const std::string file = home ? (*home / "workspaces.yml").string() : std::string("$KORVEL_HOME/workspaces.yml");
  return Error::PoolExhausted(fmt::format(
      "no session of {} can be placed now: its pool is {} (from {}) — {} created, {} idle, {} in use, {} "
      "maintaining — and its overflow is {} (from {}) with {} in use. {}. Close a session, raise pool or overflow "
      "for this identity in {}, or open this one with `--overflow unlimited`",
      request.identity, request.settings.pool, request.settings.pool_source, listing.slots.size(), idle, in_use,
      maintaining, overflow, request.settings.overflow_source, overflow_in_use, held_text, file));
}

// Whether a broken slot may be rebuilt for this request: its record's checkout, or without a
// record the checkout whose object store its clone borrows (any doubt makes it eligible).
bool bound_to(const ListedSlot& slot, const fs::path& checkout) {
  if (slot.inspection.record)
    return registry::same_path(slot.inspection.record->execution_checkout.native(), checkout.native());
  auto objects = git::objects_dir(slot.directory / "clone");
  if (!objects) return true;
  auto text = git::read_text_file(*objects / "info" / "alternates");
  if (!text) return true;
  std::string_view first(*text);
  first = first.substr(0, first.find('\n'));
  const fs::path lent(std::string(text::trim_white_space(first)));
  if (lent.filename() != "objects" || lent.parent_path().filename() != ".git") return true;
  return registry::same_path(lent.parent_path().parent_path().native(), checkout.native());
}

}  // namespace

std::optional<SlotRemovalFailure> remove_slot(const fs::path& slot_dir) {
  auto lock = try_run_lock(slot_dir);
  if (!lock) return SlotRemovalFailure{lock.error().message(), std::nullopt};
  if (!*lock) return SlotRemovalFailure{"a command is working in it right now", std::nullopt};
  if (auto pid = workspace::place_worked_in(slot_dir))
    return SlotRemovalFailure{"process " + std::to_string(*pid) + " works in it", std::nullopt};
  // The listing takes only numbers: the slot leaves the pool under a name it never lists.
  return workspace::remove_place(slot_dir);
}

std::vector<SlotRemovalFailure> delete_removal_leftovers(const fs::path& pool_dir) {
  return workspace::finish_place_removals(pool_dir);
}

void trim_pool(PoolListing& listing, std::uint32_t configured_pool, const fs::path& execution_checkout) {
  for (const ListedSlot& surplus : surplus_slots(listing.slots, configured_pool, execution_checkout)) {
    // A slot that left the pool in part is no longer listed; one that stays whole is.
    if (auto failure = remove_slot(surplus.directory); failure && !failure->left) continue;
    auto gone = std::find_if(listing.slots.begin(), listing.slots.end(),
                             [&](const ListedSlot& s) { return s.directory == surplus.directory; });
    if (gone != listing.slots.end()) listing.slots.erase(gone);
  }
}

Result<SlotLease> cut_slot(const PoolListing& listing, const SlotRequest& request) {
  auto listed = [&](std::uint64_t n) {
    return std::any_of(listing.slots.begin(), listing.slots.end(), [&](const ListedSlot& s) { return s.number == n; });
  };
  std::uint64_t n = 1;
  fs::path dir;
  for (;; ++n) {
    while (listed(n)) ++n;
    if (n > std::numeric_limits<std::uint32_t>::max())
      return Error::InvalidInput(fmt::format("the pool at {} has no free slot number left", listing.directory.string()));
    dir = listing.directory / std::to_string(n);
    if (::mkdir(dir.c_str(), 0777) == 0) break;
    if (errno != EEXIST) return error::io_error_errno("create", dir.string(), errno);
  }
  KORVEL_TRY_ASSIGN(auto lock, try_run_lock(dir));
  if (!lock)
    return Error::InvalidInput(fmt::format("the new slot {} is already occupied before it was cut", dir.string()));
  const auto number = static_cast<std::uint32_t>(n);
  KORVEL_TRY(write_slot_record(dir, new_slot_record(number, request.identity, request.execution_checkout)));
  return SlotLease{dir, number, SlotReuse::Empty, std::move(*lock)};
}

Result<std::optional<SlotLease>> reclaim_broken_slot(const PoolListing& listing, const SlotRequest& request) {
  for (const ListedSlot& slot : listing.slots) {
    if (!is_broken(slot.inspection.condition) || !bound_to(slot, request.execution_checkout)) continue;
    KORVEL_TRY_ASSIGN(auto lock, try_run_lock(slot.directory));
    if (!lock || workspace::place_worked_in(slot.directory)) continue;
    const fs::path clone = slot.directory / "clone";
    const fs::path worktree = slot.directory / "worktree";
    SlotReuse reuse = SlotReuse::CloneAndWorktreeKept;
    if (!git::is_work_tree(clone)) {
      // A clone that is there but does not answer may hold the only copy of a branch: the
      // slot stays broken for someone to look at rather than be emptied.
      if (slot_keep_reason(slot, request.execution_checkout)) continue;
      // What cannot be deleted stays behind under a leftover name for `pool prune` to finish.
      if (auto failure = workspace::remove_place(slot.directory); failure && !failure->left)
        return Error::InvalidInput(
            fmt::format("cannot remove the broken slot at {}: {}", slot.directory.string(), failure->reason));
      if (::mkdir(slot.directory.c_str(), 0777) != 0) return error::io_error_errno("create", slot.directory.string(), errno);
      reuse = SlotReuse::Empty;
    } else if (!git::is_work_tree(worktree)) {
      // A probe that failed once, or a worktree whose `.git` is gone, may still hold the session's
      // uncommitted files: the slot is rebuilt only when pruning would let the worktree go too.
      const fs::path& lender =
          slot.inspection.record ? slot.inspection.record->execution_checkout : request.execution_checkout;
      if (workspace::worktree_keep_reason(worktree, lender)) continue;
      if (entry_exists(worktree))
        if (auto ec = delete_tree(worktree)) return error::io_error("remove the broken worktree at", worktree.string(), ec);
      KORVEL_TRY(git::prune_worktrees(clone));
      reuse = SlotReuse::CloneKept;
    } else if (workspace::foreign_worktree(clone, worktree)) {
      // A worktree that is not the clone's holds what nothing of the slot accounts for.
      continue;
    }
    KORVEL_TRY(write_slot_record(slot.directory, new_slot_record(slot.number, request.identity, request.execution_checkout)));
    return std::optional<SlotLease>(SlotLease{slot.directory, slot.number, reuse, std::move(*lock)});
  }
  return std::optional<SlotLease>();
}

bool worktree_is_parked(const fs::path& worktree) {
  auto branch = git::current_branch(worktree);
  if (!branch || *branch != "HEAD") return false;
  auto dirty = git::is_dirty(worktree);
  return dirty && !*dirty;
}

Result<PoolAdmission> acquire_slot(const SlotRequest& request) {
  const fs::path pool_dir = pool_directory(request.family_dir);
  KORVEL_TRY(home_files::create_dir_all(pool_dir));
  KORVEL_TRY_ASSIGN(auto pool_lock, locks::acquire(pool_lock_name(pool_dir)));
  KORVEL_TRY_ASSIGN(auto listing, list_slots(request.identity, pool_dir));
  trim_pool(listing, request.settings.configured_pool, request.execution_checkout);

  if (request.settings.pool != 0) {
    KORVEL_TRY_ASSIGN(auto preferred, preferred_slot(request));
    std::vector<const ListedSlot*> candidates;
    for (const ListedSlot& s : listing.slots)
      if (is_idle(s.inspection.condition) && s.inspection.record &&
          std::find(request.passed_over.begin(), request.passed_over.end(), s.number) == request.passed_over.end() &&
          registry::same_path(s.inspection.record->execution_checkout.native(), request.execution_checkout.native()))
        candidates.push_back(&s);
    if (preferred)
      std::stable_partition(candidates.begin(), candidates.end(),
                            [&](const ListedSlot* s) { return s->number == *preferred; });
    for (const ListedSlot* s : candidates) {
      KORVEL_TRY_ASSIGN(auto lock, try_run_lock(s->directory));
      // A slot no session holds may still have someone working in it: it is not reset under them.
      if (!lock || workspace::place_worked_in(s->directory)) continue;
      return PoolAdmission{SlotLease{s->directory, s->number, SlotReuse::CloneAndWorktreeKept, std::move(*lock)},
                           std::move(pool_lock)};
    }
    KORVEL_TRY_ASSIGN(auto rebuilt, reclaim_broken_slot(listing, request));
    if (rebuilt) return PoolAdmission{std::move(*rebuilt), std::move(pool_lock)};
    if (listing.slots.size() < request.settings.pool) {
      KORVEL_TRY_ASSIGN(auto cut, cut_slot(listing, request));
      return PoolAdmission{std::move(cut), std::move(pool_lock)};
    }
  }

  const auto overflow_in_use = static_cast<std::uint64_t>(std::count_if(
      listing.sessions.begin(), listing.sessions.end(), [](const workspace::Record& s) { return !s.slot; }));
  if (const auto* bound = std::get_if<std::uint32_t>(&request.settings.overflow); bound && overflow_in_use >= *bound)
    return exhausted(request, listing, *bound, overflow_in_use);
  return PoolAdmission{std::nullopt, std::move(pool_lock)};
}

Result<std::optional<PoolAdmission>> admit_to_pool(const SlotRequest& request) {
  std::error_code ec;
  if (!request.settings.wants_pool && !fs::exists(pool_directory(request.family_dir), ec))
    return std::optional<PoolAdmission>();
  KORVEL_TRY_ASSIGN(PoolAdmission admission, acquire_slot(request));
  return std::optional<PoolAdmission>(std::move(admission));
}

}  // namespace korvel::pool
