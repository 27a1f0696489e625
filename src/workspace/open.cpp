#include "workspace/open.hpp"

#include <system_error>
#include <utility>

#include "base_merge/base_merge.hpp"
#include "git/refs.hpp"
#include "git/worktrees.hpp"
#include "home_files/home_files.hpp"
#include "ids/ids.hpp"
#include "registry/resolve.hpp"
#include "text/quote.hpp"
#include "workspace/resume.hpp"
#include "workspace/branch_names.hpp"
#include "workspace/branch_prefix.hpp"
#include "workspace/liveness.hpp"
#include "workspace/placement.hpp"
#include "workspace/places.hpp"
#include "workspace/run_clone.hpp"
#include "workspace/run_roots.hpp"
#include "workspace/abandoned_runs.hpp"
#include "workspace/close.hpp"
#include "workspace/free_names.hpp"
#include "workspace/opened_payload.hpp"
#include "workspace/session_store.hpp"
#include "workspace/slot_return.hpp"
#include "workspaces/settings.hpp"
#include "git/read_cache.hpp"

namespace fs = std::filesystem;

namespace korvel::workspace {

namespace {

Error two_answers(const std::string& branch, const std::string& name) {
  return Error::InvalidInput("this request names both a branch to continue (" + text::quoted(branch) +
                             ") and a name to cut (" + text::quoted(name) +
                             "), which are two answers to one question. Pass `--branch " + branch +
                             "` to continue that branch — one that already exists is opened at its own tip — or "
                             "`--branch-name " +
                             name + "` to have a fresh branch cut from that name, never both");
}

// How the run root of this open came to be, which decides how a failure is undone.
enum class Place {
  FreshRunRoot,  // a run clone cut under runs/
  SlotCutFresh,  // a slot whose clone is cut by this open
  SlotNewWorktree,  // a slot whose clone is kept and whose worktree is added anew
  SlotRecycled,  // a slot whose worktree is reused in place
};

bool clone_cut_here(Place place) { return place == Place::FreshRunRoot || place == Place::SlotCutFresh; }

// Everything an open holds while it builds the session; dropped in reverse order of taking,
// so the run lease goes before the slot claim and the pool lock, and those before the lock on
// this identity's branch names.
struct Holds {
  std::optional<locks::LockGuard> branch_names;
  std::optional<PoolAdmission> admission;
  std::optional<locks::LockGuard> run_lease;

  // What the stored record makes unnecessary: the slot claim, the pool lock, the name lock.
  void release_after_store() {
    admission.reset();
    branch_names.reset();
  }
};

// After a failed placement or record store: gives back what this open made, never work that
// was there before. The run lease goes first, so nothing is removed under a lease this process
// would still hold.
void undo_place(Holds& holds, Place place, const fs::path& run_root, const fs::path& clone, const fs::path& worktree,
                const std::string& branch, const std::string& base, const fs::path& execution_checkout) {
  holds.run_lease.reset();
  std::error_code ec;
  switch (place) {
    case Place::FreshRunRoot:
    case Place::SlotCutFresh:
      // Only copies of what exists elsewhere were brought into a clone this open cut.
      fs::remove_all(run_root, ec);
      break;
    case Place::SlotNewWorktree:
      fs::remove_all(worktree, ec);
      (void)git::prune_worktrees(clone);
      break;
    case Place::SlotRecycled:
      undo_slot_branch(clone, worktree, branch, base, execution_checkout);
      break;
  }
  git::forget_thread_answers();
  holds.admission.reset();
}

}  // namespace

std::optional<OpenedConflict> opened_conflict(const std::optional<MergeConflict>& conflict) {
  if (!conflict) return std::nullopt;
  return OpenedConflict{conflict->paths, conflict->merge_head, conflict->continued_tip};
}

Result<OpenedSession> open_session(const registry::Registry& registry, const SessionOpenArgs& request,
                                   bool stack_base, const OpenServices& services) {
  // 1-9 only read: a refusal there leaves the host as it was.
  KORVEL_TRY_ASSIGN(registry::ResolvedRepository repository, registry::resolve_repository(registry, request.repo));
  const fs::path publication_checkout = repository.checkout;
  KORVEL_TRY_ASSIGN(fs::path exec, execution_checkout(registry.checkouts, repository, request.execution_checkout));
  if (!git::is_work_tree(exec)) return Error::InvalidInput(exec.string() + " is not a git checkout");
  KORVEL_TRY(labels::check_labels(request.labels));
  if (request.branch && request.branch_name) return two_answers(*request.branch, *request.branch_name);

  // 6-9: prefix, requested name and base.
  KORVEL_TRY_ASSIGN(BranchPrefix prefix, resolve_branch_prefix(request.branch_prefix));
  std::optional<std::string> composed;
  if (request.branch_name) {
    KORVEL_TRY_ASSIGN(std::string name, compose_branch_name(prefix.prefix, *request.branch_name));
    composed = std::move(name);
  }
  std::optional<std::string> origin_default;
  std::string base;
  {
    auto asked = git::default_branch_of_origin(exec);
    if (!request.base && !asked) return std::move(asked).error();
    if (asked && !asked->empty()) origin_default = *asked;
    base = request.base ? *request.base : origin_default.value_or(std::string());
  }
  KORVEL_TRY_ASSIGN(base, check_branch_name(base));

  // 10: a branch to continue, and the open session already working on it.
  if (request.branch) {
    KORVEL_TRY(check_branch_name(*request.branch));
    if (*request.branch == base) return refuse_branch_is_base(*request.branch);
    KORVEL_TRY_ASSIGN(std::optional<SessionToResume> found,
                      find_session_to_continue(repository.identity, request.branch, base, exec));
    if (found) return resume_session(registry, repository, request, std::move(*found));
  }

  // 11: the new session's token and stream; the execution checkout brought up to its origin.
  const std::string token = ids::new_session_token();
  KORVEL_TRY_ASSIGN(stream::EventStream stream, stream::open(token));
  stream::with_label(stream, "identity", repository.identity);
  KORVEL_TRY(fetch_for_session(exec, stream));

  Holds holds;
  // 12: the branch. A name picked from --branch-name is only free until the record naming it
  // is stored, so the identity's branch names stay locked until then (taken before the pool
  // lock, keeping the order names, pool, run, session).
  std::string branch;
  if (request.branch) {
    branch = *request.branch;
  } else if (composed) {
    KORVEL_TRY_ASSIGN(locks::LockGuard names, lock_branch_names(repository.identity));
    holds.branch_names = std::move(names);
    KORVEL_TRY_ASSIGN(branch, free_branch_name(registry, repository, exec, *request.branch_name, *composed));
  } else {
    KORVEL_TRY_ASSIGN(branch, check_branch_name(prefix.prefix + "korvel/" + token));
  }

  // 13: the copy to continue.
  BranchContinuation continuation;
  if (request.branch) {
    KORVEL_TRY_ASSIGN(continuation, services.locate_branch_copies(registry, repository, exec, branch, base));
  }
  const bool continued = !continuation.fresh();

  // 14-15: the family, its abandoned run roots, the settings.
  KORVEL_TRY_ASSIGN(fs::path family, run_root_family_dir(repository.identity));
  KORVEL_TRY(home_files::create_dir_all(family / "runs"));
  KORVEL_TRY(prune_abandoned_run_roots(family / "runs", exec));
  KORVEL_TRY_ASSIGN(workspaces::WorkspaceSettings settings,
                    workspaces::load_settings(repository, {request.pool, request.overflow}));

  // 16-17: a slot, or a fresh run root under runs/.
  fs::path run_root;
  std::optional<std::uint32_t> slot;
  Place place = Place::FreshRunRoot;
  {
    SlotRequest slot_request{repository.identity, exec, settings, family, request.branch};
    KORVEL_TRY_ASSIGN(std::optional<PoolAdmission> admission, services.admit_to_pool(slot_request));
    if (admission) {
      if (admission->slot) {
        run_root = admission->slot->directory;
        slot = admission->slot->number;
        switch (admission->slot->reuse) {
          case SlotReuse::Empty: place = Place::SlotCutFresh; break;
          case SlotReuse::CloneKept: place = Place::SlotNewWorktree; break;
          case SlotReuse::CloneAndWorktreeKept: place = Place::SlotRecycled; break;
        }
      }
      holds.admission = std::move(admission);
    }
  }
  if (!slot) {
    run_root = family / "runs" / token;
    KORVEL_TRY_ASSIGN(std::optional<locks::LockGuard> lease, locks::try_lock(run_lock_name(run_root), true));
    if (!lease) return Error::InvalidInput("the run root " + run_root.string() + " is already occupied");
    holds.run_lease = std::move(lease);
  }

  // 18-19: the clone made ready. A failure leaves the run root for the sweep: it is never
  // removed here, whatever it holds.
  const fs::path clone = run_root / "clone";
  const fs::path worktree = run_root / "worktree";
  KORVEL_TRY(home_files::create_dir_all(run_root));
  std::string origin;
  {
    auto url = git::origin_url(exec);
    origin = url ? *url : exec.string();
  }
  git::OriginRefresh refresh;
  {
    auto ready = [&]() -> Result<void> {
      if (clone_cut_here(place)) {
        KORVEL_TRY_ASSIGN(refresh, git::clone_shared(exec, clone, origin, base));
        return {};
      }
      KORVEL_TRY_ASSIGN(refresh, git::refresh_origin_tracking(exec, clone, base));
      if (place == Place::SlotRecycled) return recycle_slot(run_root, settings.delete_entries);
      return {};
    }();
    if (!ready) return std::move(ready).error();  // holds release the lease, then the claim
  }

  // 20: the branch in the worktree.
  PlacementRequest placement_request;
  placement_request.clone = clone;
  placement_request.worktree = worktree;
  placement_request.branch = branch;
  placement_request.base = base;
  placement_request.origin_default_branch = origin_default;
  placement_request.continuation = continuation;
  placement_request.publication_checkout = publication_checkout;
  placement_request.identity = repository;
  placement_request.registry = registry;
  placement_request.existing_worktree = place == Place::SlotRecycled;
  placement_request.keep_conflicts = !request.refuse_conflicts;
  placement_request.skip_base_merge = stack_base;
  auto placed = place_branch(placement_request);
  if (!placed) {
    undo_place(holds, place, run_root, clone, worktree, branch, base, exec);
    return std::move(placed).error();
  }

  // 21: the record, stored create-only.
  Record record;
  record.token = token;
  record.identity = repository.identity;
  record.alias = repository.alias;
  record.branch = branch;
  record.base = base;
  record.stack_tip = placed->change_base;
  record.worktree = worktree;
  record.clone = clone;
  record.run_root = run_root;
  record.slot = slot;
  record.execution_checkout = exec;
  record.publication_checkout = publication_checkout;
  record.state = SessionState::Open;
  record.owner_pid = current_owner_pid();
  record.owner_started = current_owner_started();
  record.labels = request.labels;
  auto stored = [&]() -> Result<void> {
    KORVEL_TRY(check_session_token(token));
    return create_session_record(record);
  }();
  if (!stored) {
    // Without a record nobody holds the place: give it back as a failed placement would.
    undo_place(holds, place, run_root, clone, worktree, branch, base, exec);
    return std::move(stored).error();
  }
  holds.release_after_store();

  // 22-23: earlier sessions of the branch, and the notes on standard error.
  if (continued) KORVEL_TRY(mark_continued_sessions(record));
  warn_base_not_carried(refresh, base, worktree, exec);
  if (placed->conflict) warn_merge_in_progress(record, *placed->conflict);

  // 24: the session-opened event.
  std::optional<BranchPrefix> named_prefix;
  if (!request.branch && !prefix.prefix.empty()) named_prefix = prefix;
  records::Value payload = session_opened_payload(record, continued ? OpenedMark::Continued : OpenedMark::None,
                                                  place != Place::SlotRecycled, named_prefix, opened_conflict(placed->conflict));
  if (placed->decision) payload.set("base_merge", base_merge::decision_payload(*placed->decision));
  stream::record_operation_event(stream, journal::EventKind::SessionOpened, journal::Phase::Development,
                                 std::move(payload), {}, journal::EventOutcome::none());

  // 25: the run lease goes with `holds`.
  return OpenedSession{std::move(record), std::move(stream), std::move(placed->conflict), !continued};
}

}  // namespace korvel::workspace
