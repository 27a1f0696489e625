#include "retire/finish.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "git/remote.hpp"
#include "locks/locks.hpp"
#include "pool/listing.hpp"
#include "retire/retirement_vocabulary.hpp"
#include "retire/retire_report.hpp"
#include "stream/stream.hpp"
#include "workspace/leftover_work.hpp"
#include "workspace/in_use.hpp"
#include "workspace/place_removal.hpp"
#include "workspace/session_store.hpp"
#include "workspace/slot_return.hpp"
#include "workspace/start_point.hpp"
#include "workspaces/workspace_settings.hpp"

namespace korvel::retire {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWorking = "a command is working in it right now";

// Whether the pool's listing shows the slot idle: no open session holds it and no maintenance run
// has claimed it.
bool listed_idle(const pool::PoolListing& listing, const fs::path& slot) {
  for (const auto& s : listing.slots)
    if (same_components(s.directory, slot) && pool::is_idle(s.inspection.condition)) return true;
  return false;
}

struct Finishing {
  const Census& census;
  const std::string& branch;
  const AnyRetirement& verdict;
  RetirementReport& report;

  void fail(HolderKind kind, const fs::path& where, std::string error) {
    report.failed.push_back(FailedHolder{kind, display_path(where), std::move(error)});
  }

  // The commits whose history finishing may let go: the retired tip and the base tip.
  std::vector<std::string> safe_commits() const {
    std::vector<std::string> safe{verdict.tip};
    if (census.base_tip) safe.push_back(*census.base_tip);
    return safe;
  }

  // The paths the workspaces file gives up in a worktree; none when it cannot be read, so that
  // every ignored file keeps its run root.
  std::vector<std::string> given_up() const {
    auto settings = workspaces::load_settings(census.repository);
    return settings.ok() ? settings->delete_entries : std::vector<std::string>{};
  }

  // Runs `work` with the run lock of `dir` held, or records why the lock was not had.
  template <class Work>
  bool with_run_lock(HolderKind kind, const fs::path& dir, Work&& work) {
    auto lock = locks::try_lock("run:" + display_path(dir), false);
    if (!lock.ok()) {
      fail(kind, dir, lock.error().fmt());
      return false;
    }
    if (!*lock) {
      fail(kind, dir, kWorking);
      return false;
    }
    return work();
  }

  void close_session(const workspace::Record& record) {
    if (record.state == workspace::SessionState::Closed) return;
    const HolderKind kind = record.slot ? HolderKind::Slot : HolderKind::RunClone;
    auto failed_close = [&](const Error& e) {
      fail(kind, record.run_root, fmt::format("its session record {} could not be closed: {}", record.token, e.fmt()));
    };
    {
      auto lock = workspace::lock_session(record.token);
      if (!lock.ok()) return failed_close(lock.error());
      auto current = workspace::read_session_record(record.token);
      if (!current.ok()) return failed_close(current.error());
      // The census found it unused for the floor; deleting the branch may since have detached
      // its worktree, which reads as a use. So what is asked now is whether its agent took it up
      // again: a live holder, or its record written again by an adopt or a resume.
      auto use = workspace::session_held(*current);
      if (!use && !workspace::same_session(record, *current)) use = workspace::session_in_use(*current, census.use_floor);
      if (use) {
        fail(kind, record.run_root,
             std::holds_alternative<workspace::OwnerRuns>(*use)
                 ? fmt::format("its session record {} was taken over by a running process, so it was left open",
                               record.token)
                 : fmt::format("its session record {} is in use ({}), so it was left open", record.token,
                               workspace::in_use_text(*use)));
        adopted.push_back(record.run_root);
        return;
      }
      current->state = workspace::SessionState::Closed;
      if (auto stored = workspace::store_session_record(*current); !stored.ok()) return failed_close(stored.error());
    }
    if (auto events = stream::open(record.token); events.ok()) {
      records::Value payload = records::Value::object();
      payload.set("token", records::Value(record.token));
      payload.set("branch", records::Value(record.branch));
      stream::record_operation_event(*events, stream::EventKind::SessionClosed, stream::Phase::Development,
                                     std::move(payload), {}, stream::EventOutcome::none());
    }
    report.sessions_closed.push_back(record.token);
  }

  bool adopted_place(const fs::path& dir) const {
    for (const auto& a : adopted)
      if (same_components(a, dir)) return true;
    return false;
  }

  void remove_run_root(const fs::path& run_root) {
    if (adopted_place(run_root)) return;
    bool removed = false;
    with_run_lock(HolderKind::RunClone, run_root, [&] {
      // A worktree a close took out was judged then; what is left of it is not judged again.
      (void)workspace::finish_run_root_removals(run_root);
      // Whatever git cannot vouch for stays; the sweep reports why.
      if (workspace::run_root_keep_reason(run_root, safe_commits(), given_up())) return false;
      // Taken out of its family whole first: the next session open finishes a cut-short deletion.
      if (auto failure = workspace::remove_place(run_root)) {
        if (failure->left) {
          fail(HolderKind::RunClone, run_root,
               fmt::format("it was taken out of use, and what is left of it at {} could not all be deleted ({})",
                           display_path(*failure->left), failure->reason));
          report.left_behind.push_back(display_path(*failure->left));
        } else {
          fail(HolderKind::RunClone, run_root, failure->reason);
        }
        return false;
      }
      removed = true;
      return true;
    });
    if (removed) report.run_roots_removed.push_back(display_path(run_root));
  }

  void return_slot(const fs::path& slot) {
    if (adopted_place(slot)) return;
    if (!slot.has_parent_path() || slot.parent_path() == slot) {
      fail(HolderKind::Slot, slot, fmt::format("{} has no pool above it", display_path(slot)));
      return;
    }
    const fs::path pool_dir = slot.parent_path();
    auto pool_lock = locks::acquire("pool:" + display_path(pool_dir));
    if (!pool_lock.ok()) {
      fail(HolderKind::Slot, slot, pool_lock.error().fmt());
      return;
    }
    auto listing = pool::list_slots(census.identity(), pool_dir);
    if (!listing.ok()) {
      pool_lock->release();
      fail(HolderKind::Slot, slot, listing.error().fmt());
      return;
    }
    if (!listed_idle(*listing, slot)) return;
    bool returned = false;
    with_run_lock(HolderKind::Slot, slot, [&] {
      const fs::path clone = slot / "clone";
      (void)git::fetch_origin_locked(clone);
      auto settings = workspaces::load_settings(census.repository);
      if (!settings.ok()) {
        fail(HolderKind::Slot, slot, settings.error().fmt());
        return false;
      }
      // A worktree holding work of its own is not reset.
      if (workspace::slot_worktree_keep_reason(slot, safe_commits(), settings->delete_entries)) return false;
      const std::string start = workspace::start_point(clone, census.base.value_or("HEAD"));
      auto back = workspace::return_slot_worktree(slot / "worktree", start, settings->delete_entries);
      if (!back.ok()) {
        fail(HolderKind::Slot, slot, back.error().fmt());
        return false;
      }
      returned = true;
      return true;
    });
    pool_lock->release();
    if (returned) report.slots_returned.push_back(display_path(slot));
  }

  void record() {
    RetiredPayload payload;
    payload.identity = verdict.identity;
    payload.branch = branch;
    payload.tip.text = verdict.tip;
    payload.klass = verdict.klass;
    payload.reason = verdict.reason;
    payload.proof = verdict.proof;
    payload.superseded_by = verdict.superseded_by;
    payload.differing_paths = verdict.differing_paths;
    payload.mode = mode;
    payload.trigger = trigger;
    payload.deleted = report.deleted;
    payload.failed = report.failed;
    payload.slots_returned = report.slots_returned;
    payload.run_roots_removed = report.run_roots_removed;
    payload.sessions_closed = report.sessions_closed;
    auto events = open_branch_stream(census.identity(), branch);
    if (!events.ok()) {
      std::fprintf(stderr, "korvel: warning: %s was retired and the record of it was not written: %s\n",
                   branch.c_str(), events.error().fmt().c_str());
      return;
    }
    auto value = retired_payload_to_json(payload);
    if (!value.ok()) {
      std::fprintf(stderr, "korvel: warning: %s was retired and the record of it was not written: %s\n",
                   branch.c_str(), value.error().message.c_str());
      return;
    }
    stream::record_operation_event(*events, stream::EventKind::BranchRetired, stream::Phase::Integrate,
                                   std::move(*value), {},
                                   report.failed.empty() ? stream::EventOutcome::none() : stream::EventOutcome::failed());
  }

  // What the steps above would do, asked without a lock and without changing anything: the
  // sessions they would close, the run roots they would remove and the slots they would return.
  void rehearse(const BranchWorkspaces& workspaces) {
    for (const auto& record : workspaces.sessions) {
      if (record.state == workspace::SessionState::Closed) continue;
      auto current = workspace::read_session_record(record.token);
      if (current.ok() && workspace::session_in_use(*current, census.use_floor)) {
        adopted.push_back(record.run_root);
        continue;
      }
      report.sessions_closed.push_back(record.token);
    }
    // The same paths the steps above give up, so that the rehearsal keeps what they keep.
    const std::vector<std::string> deleted = given_up();
    for (const auto& run_root : workspaces.run_roots)
      if (!adopted_place(run_root) && !workspace::run_root_keep_reason(run_root, safe_commits(), deleted))
        report.run_roots_removed.push_back(display_path(run_root));
    for (const auto& slot : workspaces.slots) {
      if (adopted_place(slot) || !slot.has_parent_path() || slot.parent_path() == slot) continue;
      auto listing = pool::list_slots(census.identity(), slot.parent_path());
      if (!listing.ok()) continue;
      if (listed_idle(*listing, slot) && !workspace::slot_worktree_keep_reason(slot, safe_commits(), deleted))
        report.slots_returned.push_back(display_path(slot));
    }
  }

  RetirementMode mode;
  RetirementTrigger trigger;
  std::vector<fs::path> adopted;
};

}  // namespace

RetirementReport finish_retirement(const Census& census, const std::string& branch, AnyRetirement verdict,
                                   BranchWorkspaces workspaces, std::vector<BranchHolder> deleted,
                                   std::vector<FailedHolder> failed, RetirementMode mode, RetirementTrigger trigger) {
  RetirementReport report;
  report.deleted = std::move(deleted);
  report.failed = std::move(failed);
  Finishing f{census, branch, verdict, report, mode, trigger, {}};
  for (const auto& record : workspaces.sessions) f.close_session(record);
  for (const auto& run_root : workspaces.run_roots) f.remove_run_root(run_root);
  for (const auto& slot : workspaces.slots) f.return_slot(slot);
  report.outcome = report.failed.empty() ? RetirementOutcome::Retired : RetirementOutcome::Incomplete;
  report.derivation = VerdictDerivation::Derived;
  f.record();
  report.verdict = std::move(verdict);
  return report;
}

RetirementReport rehearse_finishing(const Census& census, const std::string& branch, const AnyRetirement& verdict,
                                    const BranchWorkspaces& workspaces) {
  RetirementReport report;
  Finishing f{census, branch, verdict, report, RetirementMode::Automatic, RetirementTrigger::Pass, {}};
  f.rehearse(workspaces);
  return report;
}

}  // namespace korvel::retire
