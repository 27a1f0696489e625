#include "workspace/open.hpp"

#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base_merge/base_merge.hpp"
#include "git/refs.hpp"
#include "git/worktrees.hpp"
#include "home_files/home_files.hpp"
#include "ids/ids.hpp"
#include "registry/repository_resolve.hpp"
#include "text/quote.hpp"
#include "workspace/place_removal.hpp"
#include "workspace/session_resume.hpp"
#include "workspace/branch_names.hpp"
#include "workspace/branch_prefix.hpp"
#include "workspace/liveness.hpp"
#include "workspace/placement.hpp"
#include "workspace/places.hpp"
#include "workspace/run_clone_upkeep.hpp"
#include "workspace/run_roots.hpp"
#include "workspace/abandoned_runs.hpp"
#include "workspace/close.hpp"
#include "workspace/free_names.hpp"
#include "workspace/opened_payload.hpp"
#include "workspace/session_store.hpp"
#include "workspace/slot_return.hpp"
#include "workspaces/workspace_settings.hpp"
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
      (void)remove_place(run_root);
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

// What the request asks for, read and checked before anything is written: a refusal here
// leaves the host as it was.
struct OpenRequestRead {
  registry::ResolvedRepository repository;
  fs::path execution_checkout;
  BranchPrefix prefix;
  std::optional<std::string> composed;        // the name --branch-name asks for, prefixed
  std::optional<std::string> origin_default;  // the branch origin's HEAD names, when it names one
  std::string base;
};

Result<OpenRequestRead> read_open_request(const registry::Registry& registry, const SessionOpenArgs& request) {
  OpenRequestRead read;
  KORVEL_TRY_ASSIGN(read.repository, registry::resolve_repository(registry, request.repo));
  KORVEL_TRY_ASSIGN(read.execution_checkout,
                    execution_checkout(registry.checkouts, read.repository, request.execution_checkout));
  KORVEL_TRY_ASSIGN(const bool checkout, git::is_work_tree_checked(read.execution_checkout));
  if (!checkout) return Error::InvalidInput(read.execution_checkout.string() + " is not a git checkout");
  KORVEL_TRY(labels::check_labels(request.labels));
  if (request.branch && request.branch_name) return two_answers(*request.branch, *request.branch_name);

  // The prefix, the requested name and the base.
  KORVEL_TRY_ASSIGN(read.prefix, resolve_branch_prefix(request.branch_prefix));
  if (request.branch_name) {
    KORVEL_TRY_ASSIGN(std::string name, compose_branch_name(read.prefix.prefix, *request.branch_name));
    read.composed = std::move(name);
  }
  std::string base;
  {
    auto asked = git::default_branch_of_origin(read.execution_checkout);
    if (!request.base && !asked) return std::move(asked).error();
    if (asked && !asked->empty()) read.origin_default = *asked;
    base = request.base ? *request.base : read.origin_default.value_or(std::string());
  }
  KORVEL_TRY_ASSIGN(read.base, check_branch_name(base));
  return read;
}

// The branch the new session works on: the one asked to continue, a free name cut from
// --branch-name, or one named after the token. A name picked from --branch-name is only free
// until the record naming it is stored, so the identity's branch names stay locked until then
// (taken before the pool lock, keeping the order names, pool, run, session).
Result<std::string> choose_branch(const registry::Registry& registry, const OpenRequestRead& read,
                                  const SessionOpenArgs& request, const std::string& token, Holds& holds) {
  if (request.branch) return *request.branch;
  if (read.composed) {
    KORVEL_TRY_ASSIGN(locks::LockGuard names, lock_branch_names(read.repository.identity));
    holds.branch_names = std::move(names);
    return free_branch_name(registry, read.repository, read.execution_checkout, *request.branch_name, *read.composed);
  }
  return check_branch_name(read.prefix.prefix + "korvel/" + token);
}

// Where the session is placed: a slot the pool admits it to, or a fresh run root under runs/
// whose lease this open takes.
struct RunRoot {
  fs::path dir;
  std::optional<std::uint32_t> slot;
  Place place = Place::FreshRunRoot;
};

Result<RunRoot> claim_run_root(const OpenRequestRead& read, const SessionOpenArgs& request,
                               const workspaces::WorkspaceSettings& settings, const fs::path& family,
                               const std::string& token, const OpenServices& services, Holds& holds,
                               const std::vector<std::uint32_t>& passed_over) {
  RunRoot root;
  {
    SlotRequest slot_request{read.repository.identity, read.execution_checkout, settings, family, request.branch,
                             passed_over};
    KORVEL_TRY_ASSIGN(std::optional<PoolAdmission> admission, services.admit_to_pool(slot_request));
    if (admission) {
      if (admission->slot) {
        root.dir = admission->slot->directory;
        root.slot = admission->slot->number;
        switch (admission->slot->reuse) {
          case SlotReuse::Empty: root.place = Place::SlotCutFresh; break;
          case SlotReuse::CloneKept: root.place = Place::SlotNewWorktree; break;
          case SlotReuse::CloneAndWorktreeKept: root.place = Place::SlotRecycled; break;
        }
      }
      holds.admission = std::move(admission);
    }
  }
  if (!root.slot) {
    root.dir = family / "runs" / token;
    KORVEL_TRY_ASSIGN(std::optional<locks::LockGuard> lease, locks::try_lock(run_lock_name(root.dir), true));
    if (!lease) return Error::InvalidInput("the run root " + root.dir.string() + " is already occupied");
    holds.run_lease = std::move(lease);
  }
  return root;
}

// The clone made ready: cut by this open, or a slot's kept clone brought level with origin (its
// worktree recycled when that is kept too). A failure leaves the run root for the sweep: it is
// never removed here, whatever it holds.
Result<git::OriginRefresh> ready_clone(const RunRoot& root, const fs::path& exec, const fs::path& clone,
                                       const std::string& base, const std::string& branch,
                                       const workspaces::WorkspaceSettings& settings, bool* own_leftovers,
                                       bool* recycling_refused) {
  KORVEL_TRY(home_files::create_dir_all(root.dir));
  std::string origin;
  {
    auto url = git::origin_url(exec);
    origin = url ? *url : exec.string();
  }
  git::OriginRefresh refresh;
  if (clone_cut_here(root.place)) {
    KORVEL_TRY_ASSIGN(refresh, git::clone_shared(exec, clone, origin, base, branch));
    return refresh;
  }
  KORVEL_TRY_ASSIGN(refresh, git::refresh_session_tracking(exec, clone, base, branch));
  KORVEL_TRY(git::carry_merge_path_hooks(exec, clone));
  if (root.place == Place::SlotRecycled) {
    auto recycled = recycle_slot(root.dir, settings.delete_entries, own_leftovers);
    if (!recycled.ok()) {
      *recycling_refused = true;
      return std::move(recycled).error();
    }
  }
  return refresh;
}

// A clone that could not be readied for a base the origin does not have fails in git's words;
// the origin is asked only then, so that the refusal names what is missing.
Error base_failure(Error failure, const fs::path& exec, const std::string& identity, const std::string& base) {
  auto probe = git::branch_exists_on_origin(exec, base);
  if (!probe.ok() || probe->kind != git::OriginBranchProbe::Kind::Absent) return failure;
  return Error::InvalidInput(fmt::format(
      "the origin of {} has no branch {}, so no session can start from it: name a branch the origin holds with "
      "--base (`git -C {} ls-remote --heads origin` lists them)",
      identity, text::quoted(base), exec.string()));
}

void warn_slot_passed_over(std::uint32_t slot, const fs::path& dir, const Error& refusal, bool own_leftovers) {
  const std::string line = fmt::format(
      "korvel: warning: slot {} at {} is left as it is and this session goes elsewhere: {} ({})\n", slot,
      dir.string(),
      own_leftovers ? "its worktree holds only the landing records a finished session's publication left on a "
                      "detached head"
                    : "it could not be given back to this session",
      refusal.message());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// What one open has settled by the time it places the branch.
struct Opening {
  OpenRequestRead read;
  std::string token;
  std::string branch;
  BranchContinuation continuation;
  RunRoot root;
  fs::path clone;
  fs::path worktree;

  bool continued() const { return !continuation.fresh(); }
};

PlacementRequest placement_request(const Opening& opening, const registry::Registry& registry,
                                   const SessionOpenArgs& request, bool stack_base) {
  PlacementRequest placement;
  placement.clone = opening.clone;
  placement.worktree = opening.worktree;
  placement.branch = opening.branch;
  placement.base = opening.read.base;
  placement.origin_default_branch = opening.read.origin_default;
  placement.continuation = opening.continuation;
  placement.publication_checkout = opening.read.repository.checkout;
  placement.identity = opening.read.repository;
  placement.registry = registry;
  placement.existing_worktree = opening.root.place == Place::SlotRecycled;
  placement.keep_conflicts = !request.refuse_conflicts;
  placement.skip_base_merge = stack_base;
  return placement;
}

Record session_record(const Opening& opening, const Placement& placed, const SessionOpenArgs& request) {
  const registry::ResolvedRepository& repository = opening.read.repository;
  Record record;
  record.token = opening.token;
  record.identity = repository.identity;
  record.alias = repository.alias;
  record.branch = opening.branch;
  record.base = opening.read.base;
  record.stack_tip = placed.change_base;
  record.worktree = opening.worktree;
  record.clone = opening.clone;
  record.run_root = opening.root.dir;
  record.slot = opening.root.slot;
  record.execution_checkout = opening.read.execution_checkout;
  record.publication_checkout = fs::path(repository.checkout);
  record.state = SessionState::Open;
  const Owner owner = session_owner();
  record.owner_pid = owner.pid;
  record.owner_started = owner.started;
  record.labels = request.labels;
  return record;
}

// Stored create-only. Without a record nobody holds the place: a failure gives it back as a
// failed placement would.
Result<void> store_opened_record(const Record& record, Holds& holds, const Opening& opening) {
  auto stored = [&]() -> Result<void> {
    KORVEL_TRY(check_session_token(record.token));
    return create_session_record(record);
  }();
  if (!stored) {
    undo_place(holds, opening.root.place, opening.root.dir, opening.clone, opening.worktree, opening.branch,
               opening.read.base, opening.read.execution_checkout);
    return std::move(stored).error();
  }
  holds.release_after_store();
  return ok();
}

// Earlier sessions of the branch, the notes on standard error, and the session-opened event.
Result<void> announce_opened(stream::EventStream& stream, const Record& record, const Opening& opening,
                             const Placement& placed, const git::OriginRefresh& refresh,
                             const SessionOpenArgs& request) {
  if (opening.continued()) KORVEL_TRY(mark_continued_sessions(record));
  warn_base_not_carried(refresh, opening.read.base, opening.worktree, opening.read.execution_checkout);
  if (placed.conflict) warn_merge_in_progress(record, *placed.conflict);

  std::optional<BranchPrefix> named_prefix;
  if (!request.branch && !opening.read.prefix.prefix.empty()) named_prefix = opening.read.prefix;
  records::Value payload =
      session_opened_payload(record, opening.continued() ? OpenedMark::Continued : OpenedMark::None,
                             opening.root.place != Place::SlotRecycled, named_prefix, opened_conflict(placed.conflict));
  if (placed.decision) payload.set("base_merge", base_merge::decision_payload(*placed.decision));
  stream::record_operation_event(stream, journal::EventKind::SessionOpened, records::Phase::Development,
                                 std::move(payload), {}, journal::EventOutcome::none());
  return ok();
}

}  // namespace

std::optional<OpenedConflict> opened_conflict(const std::optional<MergeConflict>& conflict) {
  if (!conflict) return std::nullopt;
  return OpenedConflict{conflict->paths, conflict->merge_head, conflict->continued_tip};
}

Result<OpenedSession> open_session(const registry::Registry& registry, const SessionOpenArgs& request,
                                   bool stack_base, const OpenServices& services) {
  Opening opening;
  KORVEL_TRY_ASSIGN(opening.read, read_open_request(registry, request));
  const OpenRequestRead& read = opening.read;
  const fs::path& exec = read.execution_checkout;

  // A branch to continue, and the open session already working on it.
  if (request.branch) {
    KORVEL_TRY(check_requested_branch_name(*request.branch));
    if (*request.branch == read.base) return refuse_branch_is_base(*request.branch, request.base.has_value());
    KORVEL_TRY_ASSIGN(std::optional<SessionToResume> found,
                      find_session_to_continue(read.repository.identity, request.branch, read.base, exec));
    if (found) return resume_session(registry, read.repository, request, std::move(*found), stack_base);
  }

  // The new session's token and stream; the execution checkout brought up to its origin.
  opening.token = ids::new_session_token();
  KORVEL_TRY_ASSIGN(stream::EventStream stream, stream::open(opening.token));
  stream::with_label(stream, "identity", read.repository.identity);
  KORVEL_TRY(fetch_for_session(exec, stream));

  Holds holds;
  KORVEL_TRY_ASSIGN(opening.branch, choose_branch(registry, read, request, opening.token, holds));

  // The family, its abandoned run roots, the settings; then the place and its clone.
  KORVEL_TRY_ASSIGN(fs::path family, run_root_family_dir(read.repository.identity));
  KORVEL_TRY(home_files::create_dir_all(family / "runs"));
  KORVEL_TRY(prune_abandoned_run_roots(family / "runs", exec));
  KORVEL_TRY_ASSIGN(workspaces::WorkspaceSettings settings,
                    workspaces::load_settings(read.repository, {request.pool, request.overflow}));
  // A slot that cannot be recycled (its last session's work cannot be carried out of it, or only
  // its landing records are left) is passed over, kept as it is, while another place is free;
  // with none free its refusal stands.
  std::vector<std::uint32_t> passed_over;
  std::optional<Error> first_refusal;
  git::OriginRefresh refresh;
  for (;;) {
    auto claimed = claim_run_root(read, request, settings, family, opening.token, services, holds, passed_over);
    if (!claimed.ok()) return first_refusal ? *first_refusal : std::move(claimed).error();
    opening.root = std::move(claimed).value();
    opening.clone = opening.root.dir / "clone";
    opening.worktree = opening.root.dir / "worktree";
    // On failure the holds release the lease, then the claim.
    bool own_leftovers = false;
    bool recycling_refused = false;
    auto readied =
        ready_clone(opening.root, exec, opening.clone, read.base, opening.branch, settings, &own_leftovers,
                    &recycling_refused);
    if (readied.ok()) {
      refresh = std::move(readied).value();
      break;
    }
    if (!recycling_refused || !opening.root.slot)
      return first_refusal ? *first_refusal
                           : base_failure(std::move(readied).error(), exec, read.repository.identity, read.base);
    warn_slot_passed_over(*opening.root.slot, opening.root.dir, readied.error(), own_leftovers);
    if (!first_refusal) first_refusal = readied.error();
    passed_over.push_back(*opening.root.slot);
    holds.run_lease.reset();
    holds.admission.reset();
  }

  // The copies of a continued branch are read only now: pruning abandoned run roots and
  // recycling the slot may have moved the branch (handed it to the checkout, left it to origin),
  // and a copy chosen before would name a place this very open emptied.
  if (request.branch) {
    auto located = services.locate_branch_copies(registry, read.repository, exec, opening.branch, read.base);
    if (!located) {
      holds.run_lease.reset();
      if (opening.root.place == Place::FreshRunRoot || opening.root.place == Place::SlotCutFresh)
        (void)remove_place(opening.root.dir);
      return std::move(located).error();
    }
    opening.continuation = std::move(located).value();
  }

  // The branch in the worktree, then the record.
  auto placed = place_branch(placement_request(opening, registry, request, stack_base));
  if (!placed) {
    undo_place(holds, opening.root.place, opening.root.dir, opening.clone, opening.worktree, opening.branch, read.base,
               exec);
    return base_failure(std::move(placed).error(), exec, read.repository.identity, read.base);
  }
  Record record = session_record(opening, *placed, request);
  KORVEL_TRY(store_opened_record(record, holds, opening));
  KORVEL_TRY(announce_opened(stream, record, opening, *placed, refresh, request));

  // The run lease goes with `holds`.
  return OpenedSession{std::move(record), std::move(stream), std::move(placed->conflict), !opening.continued()};
}

}  // namespace korvel::workspace
