#include "retire/retire_branch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "git/history.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "git/verbs.hpp"
#include "git/worktrees.hpp"
#include "locks/locks.hpp"
#include "retire/branch_workspaces.hpp"
#include "retire/finish.hpp"
#include "retire/judge.hpp"
#include "retire/retire_command.hpp"
#include "retire/verdict_store.hpp"
#include "status/branch_records.hpp"
#include "status/streams.hpp"
#include "text/text.hpp"

namespace korvel::retire {

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 3;

RetireInterleave& interleave_slot() {
  static RetireInterleave slot;
  return slot;
}

void interleave(RetireStep step, int attempt, std::size_t copy) {
  if (const auto& f = interleave_slot()) f(step, attempt, copy);
}

std::string ref_of(const std::string& branch) { return "refs/heads/" + branch; }

// What one attempt ended in.
struct Moved {};
struct Carried {
  std::vector<BranchHolder> deleted;
  std::vector<FailedHolder> failed;
};

FailedHolder failed_holder(const BranchHolder& holder, std::string error) {
  return FailedHolder{holder.kind, holder.location, std::move(error)};
}

// Puts back what one attempt deleted; answers the holders that stay deleted.
std::vector<BranchHolder> restore_copies(const std::string& branch, const std::vector<DeletedLocalCopy>& deleted);

// Deleting one local copy: true when a copy moved (what this attempt deleted is then put back).
bool delete_local_copy(const Census& census, const std::string& branch, const BranchCopy& copy,
                       std::vector<DeletedLocalCopy>& restorable, Carried& carried) {
  const CensusPlace& place = census.places.at(*copy.holder.place);
  BranchHolder holder = branch_holder_of(census, copy.holder);
  auto worktrees = git::list_worktrees(place.path);
  if (!worktrees.ok()) {
    carried.failed.push_back(failed_holder(holder, worktrees.error().fmt()));
    return false;
  }
  for (const auto& w : *worktrees) {
    if (!w.branch || *w.branch != branch) continue;
    if (auto detached = git::detach_head_at(w.path); !detached.ok()) {
      carried.failed.push_back(failed_holder(holder, detached.error().fmt()));
      return false;
    }
  }
  auto deleted = git::delete_ref_from_checked(place.path, ref_of(branch), copy.tip);
  if (deleted.ok()) {
    restorable.push_back(DeletedLocalCopy{holder, place.path, copy.tip});
    carried.deleted.push_back(std::move(holder));
    return false;
  }
  git::BranchTipProbe now = git::branch_tip_exact(place.path, branch);
  switch (now.kind) {
    case git::BranchTipProbe::Kind::Missing:
      // Another process deleted it first: gone, and not ours to put back.
      carried.deleted.push_back(std::move(holder));
      return false;
    case git::BranchTipProbe::Kind::Unreadable:
      carried.failed.push_back(failed_holder(holder, deleted.error().fmt()));
      return false;
    case git::BranchTipProbe::Kind::Tip:
      if (now.text == copy.tip) {
        carried.failed.push_back(failed_holder(holder, deleted.error().fmt()));
        return false;
      }
      return true;
  }
  return false;
}

// Deleting the origin's copy: true when it moved.
bool delete_origin_copy(const Census& census, const std::string& branch, const BranchCopy& copy, Carried& carried) {
  BranchHolder holder = branch_holder_of(census, copy.holder);
  const fs::path checkout = census.checkout();
  auto pushed = git::push_delete_with_lease(checkout, branch, copy.tip);
  if (pushed.ok() && std::holds_alternative<git::PushAccepted>(*pushed)) {
    carried.deleted.push_back(std::move(holder));
    return false;
  }
  std::string failure;
  if (!pushed.ok()) {
    failure = pushed.error().fmt();
  } else if (auto reason = git::push_rejection_reason(*pushed)) {
    failure = *reason;
  } else {
    failure = std::string(text::trim_white_space(std::get<git::PushRejected>(*pushed).text));
  }
  auto where = git::branch_exists_on_origin(checkout, branch);
  if (where.ok() && where->kind == git::OriginBranchProbe::Kind::Absent) {
    carried.deleted.push_back(std::move(holder));
    return false;
  }
  if (!where.ok() || where->kind != git::OriginBranchProbe::Kind::Present || where->id == copy.tip) {
    carried.failed.push_back(failed_holder(holder, std::move(failure)));
    return false;
  }
  return true;
}

// One attempt at deleting the local copies, then the origin's.
std::variant<Moved, Carried> delete_copies(const Census& census, const std::string& branch,
                                           const BranchCopies& judged, int attempt,
                                           std::vector<BranchHolder>& not_put_back) {
  Carried carried;
  std::vector<DeletedLocalCopy> restorable;
  for (std::size_t k = 0; k < judged.copies.size(); ++k) {
    const BranchCopy& copy = judged.copies[k];
    if (copy.holder.is_origin()) continue;
    interleave(RetireStep::BeforeLocalDelete, attempt, k);
    if (delete_local_copy(census, branch, copy, restorable, carried)) {
      for (auto& h : restore_copies(branch, restorable)) not_put_back.push_back(std::move(h));
      return Moved{};
    }
  }
  for (std::size_t k = 0; k < judged.copies.size(); ++k) {
    const BranchCopy& copy = judged.copies[k];
    if (!copy.holder.is_origin()) continue;
    interleave(RetireStep::BeforeOriginDelete, attempt, k);
    if (delete_origin_copy(census, branch, copy, carried)) {
      for (auto& h : restore_copies(branch, restorable)) not_put_back.push_back(std::move(h));
      return Moved{};
    }
    break;  // the first origin copy only
  }
  return carried;
}

RetirementReport kept_after_moves(AnyRetirement verdict, const std::string& branch, int attempts,
                                  std::vector<BranchHolder> not_put_back) {
  verdict.klass = RetirementClass::Keep;
  verdict.reason = KeepReason::Unknown;
  verdict.cause = copy_cause(
      branch, fmt::format("a copy of it moved on each of {} reads made immediately before deleting it", attempts));
  verdict.proof.reset();
  verdict.superseded_by.reset();
  verdict.differing_paths.clear();
  RetirementReport report;
  report.verdict = std::move(verdict);
  report.deleted = std::move(not_put_back);
  report.derivation = VerdictDerivation::Derived;
  report.outcome = RetirementOutcome::Kept;
  return report;
}

// The judgement measured the branch against the base tip of the census. When the origin's base
// has since been rewound (or cannot be asked), the commits the judgement found in the base may be
// nowhere else any more, so the branch is kept; a base that only moved on still holds them.
std::optional<UnknownCause> base_gone_back(const Census& census, const Result<git::OriginBranchProbe>& now) {
  if (!census.base || !census.base_tip) return std::nullopt;
  const std::string& base = *census.base;
  auto cause = [&](std::string error) { return UnknownCause{"census", base, std::move(error)}; };
  if (!now.ok()) return cause("the origin could not be asked where the base is now: " + now.error().fmt());
  if (now->kind != git::OriginBranchProbe::Kind::Present)
    return cause("the origin no longer answers one commit for the base, so the judgement made against " +
                 *census.base_tip + " no longer stands");
  if (now->id == *census.base_tip) return std::nullopt;
  auto on = git::object_exists_and_ancestor(git::RepoPair(census.checkout()), *census.base_tip, now->id);
  if (on.ok() && *on) return std::nullopt;
  return cause(fmt::format("the origin's base moved from {} to {} after the judgement, which no longer shows that "
                           "its commits are in the base",
                           *census.base_tip, now->id));
}

// A publication holds its session's run lock, shared, for as long as it runs. Deleting the copies
// holds the run lock of every run root a session of the branch works in, exclusively, so that no
// publication starts between the judgement and the deletion and one that runs keeps its branch.
// The locks go before the retirement is finished, which takes them again one by one.
struct RunRootHolds {
  std::vector<locks::LockGuard> held;
  std::optional<AnyRetirement> kept;  // set when something works in one of them
};

RunRootHolds hold_run_roots(const BranchWorkspaces& workspaces, AnyRetirement verdict) {
  RunRootHolds out;
  std::vector<fs::path> roots;
  for (const auto& session : workspaces.sessions) {
    if (session.run_root.empty()) continue;
    if (std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return same_components(r, session.run_root); }))
      continue;
    roots.push_back(session.run_root);
  }
  auto keep = [&](KeepReason reason, std::optional<UnknownCause> cause) {
    verdict.klass = RetirementClass::Keep;
    verdict.reason = reason;
    verdict.cause = std::move(cause);
    verdict.proof.reset();
    verdict.superseded_by.reset();
    verdict.differing_paths.clear();
    out.held.clear();
    out.kept = std::move(verdict);
  };
  for (const fs::path& root : roots) {
    auto lock = locks::try_lock("run:" + root.string(), /*shared=*/false);
    if (!lock.ok()) {
      keep(KeepReason::Unknown, cause_from_error("live-holder", root, lock.error()));
      return out;
    }
    if (!*lock) {
      keep(KeepReason::HeldByLiveSession, std::nullopt);
      return out;
    }
    out.held.push_back(std::move(**lock));
  }
  return out;
}

}  // namespace

bool may_carry_out(const AnyRetirement& verdict, RetirementMode mode) {
  switch (verdict.klass) {
    case RetirementClass::Retirable:
      return true;
    case RetirementClass::SupersededWithChanges:
      return mode == RetirementMode::Reclaim || mode == RetirementMode::Discard;
    case RetirementClass::Keep:
      return mode == RetirementMode::Discard && verdict.reason == KeepReason::UnmergedUniqueCommits;
  }
  return false;
}

RetirementReport retire_branch(const Census& census, const std::string& branch, const BranchCopies& copies,
                               RetirementMode mode, RetirementTrigger trigger, bool dry_run,
                               const RetirementOptions& options) {
  BranchCopies to_judge = copies;
  AnyRetirement last;
  // Copies an earlier attempt deleted and could not put back: gone, and reported as deleted.
  std::vector<BranchHolder> not_put_back;
  auto kept = [&](RetirementReport report) {
    report.deleted.insert(report.deleted.begin(), not_put_back.begin(), not_put_back.end());
    return report;
  };
  // Every copy gone since an earlier attempt judged the branch: another retirement carried out
  // what that attempt judged.
  auto retired_meanwhile = [&](AnyRetirement verdict) {
    // Nothing here judged it retirable: the other retirement's record says what it was.
    if (verdict.klass == RetirementClass::Keep) {
      std::vector<std::string> dropped;
      if (auto listing = status::read_event_streams(dropped); listing.ok())
        if (auto recorded = status::branch_retirement_records(listing->summaries, census.identity(), branch))
          verdict = verdict_from_record(*recorded, census.base);
    }
    RetirementReport report;
    report.verdict = std::move(verdict);
    report.derivation = VerdictDerivation::Derived;
    report.outcome = RetirementOutcome::AlreadyRetired;
    return kept(std::move(report));
  };
  auto all_gone = [&](const BranchCopies& c) { return c.copies.empty() && c.problems.empty(); };
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    JudgedBranch judged = judge_branch(census, branch, to_judge, options);
    // A verdict that could not be reached because the copies went meanwhile: what removed them
    // may have taken the workspaces judging looked into.
    const bool workspace_went = judged.retirement.cause && judged.retirement.cause->operation == "worked-in";
    if (judged.retirement.reason == KeepReason::Unknown && (attempt > 0 || workspace_went) &&
        all_gone(branch_copies(census, branch, options.ask_origin_before_deleting, true)))
      return retired_meanwhile(attempt > 0 ? std::move(last) : std::move(judged.retirement));
    last = judged.retirement;
    RetirementReport report;
    report.derivation = judged.derivation;
    if (!may_carry_out(judged.retirement, mode)) {
      report.verdict = std::move(judged.retirement);
      report.why = std::move(judged.why);
      report.outcome = RetirementOutcome::Kept;
      return kept(std::move(report));
    }
    BranchWorkspaces workspaces = run_roots_of_branch(census, branch, to_judge.copies);
    if (dry_run) {
      RetirementReport would = rehearse_finishing(census, branch, judged.retirement, workspaces);
      report.verdict = std::move(judged.retirement);
      report.deleted = branch_holders_of(census, to_judge.copies);
      report.slots_returned = std::move(would.slots_returned);
      report.run_roots_removed = std::move(would.run_roots_removed);
      report.sessions_closed = std::move(would.sessions_closed);
      report.outcome = RetirementOutcome::WouldRetire;
      return report;
    }
    interleave(RetireStep::BeforeReread, attempt, 0);
    // Where the origin has the branch and the base now: one conversation with it for both.
    std::optional<std::map<std::string, git::OriginBranchProbe>> origin_now;
    std::optional<Error> origin_failure;
    if (options.ask_origin_before_deleting && census.origin_url) {
      std::vector<std::string> asked{branch};
      if (census.base && census.base_tip) asked.push_back(*census.base);
      auto probes = git::branches_on_origin(census.checkout(), asked);
      if (probes.ok()) origin_now = std::move(*probes);
      else origin_failure = probes.error();
    }
    auto answer_for = [&](const std::string& name) -> Result<git::OriginBranchProbe> {
      if (origin_failure) return *origin_failure;
      return origin_now->at(name);
    };
    const BranchCopies copies_now = options.ask_origin_before_deleting && census.origin_url
                                        ? branch_copies_now(census, branch, answer_for(branch))
                                        : branch_copies(census, branch, options.ask_origin_before_deleting, true);
    if (copies_now == to_judge) {
      if (options.ask_origin_before_deleting) {
        auto base_now = [&]() -> Result<git::OriginBranchProbe> {
          if (!census.base || !census.base_tip) return git::OriginBranchProbe{};  // not looked at
          if (origin_now || origin_failure) return answer_for(*census.base);
          return git::branch_exists_on_origin(census.checkout(), *census.base);
        };
        if (auto gone = base_gone_back(census, base_now())) {
          AnyRetirement verdict = std::move(judged.retirement);
          verdict.klass = RetirementClass::Keep;
          verdict.reason = KeepReason::Unknown;
          verdict.cause = std::move(gone);
          verdict.proof.reset();
          verdict.superseded_by.reset();
          report.verdict = std::move(verdict);
          report.outcome = RetirementOutcome::Kept;
          return kept(std::move(report));
        }
      }
      RunRootHolds holds = hold_run_roots(workspaces, judged.retirement);
      if (holds.kept) {
        report.verdict = std::move(*holds.kept);
        report.outcome = RetirementOutcome::Kept;
        return kept(std::move(report));
      }
      auto done = delete_copies(census, branch, to_judge, attempt, not_put_back);
      holds.held.clear();
      if (auto* carried = std::get_if<Carried>(&done)) {
        std::vector<BranchHolder> deleted = std::move(not_put_back);
        deleted.insert(deleted.end(), carried->deleted.begin(), carried->deleted.end());
        RetirementReport finished =
            finish_retirement(census, branch, std::move(judged.retirement), std::move(workspaces), std::move(deleted),
                              std::move(carried->failed), mode, trigger);
        finished.derivation = judged.derivation;
        if (options.verdict_directory && finished.outcome == RetirementOutcome::Retired) {
          std::error_code ec;
          fs::remove(retire::verdict_file(options.verdict_directory->path, census.identity(), branch), ec);
        }
        return finished;
      }
    }
    // A copy moved: judge what is there now, unless this was the last attempt. When every copy
    // went meanwhile, another retirement carried out what this one judged.
    BranchCopies now = branch_copies(census, branch, options.ask_origin_before_deleting, true);
    if (all_gone(now)) return retired_meanwhile(std::move(last));
    if (attempt + 1 < kAttempts) to_judge = std::move(now);
  }
  return kept_after_moves(std::move(last), branch, kAttempts, std::move(not_put_back));
}

void delete_ref_with_restore(const std::string& branch, const std::vector<DeletedLocalCopy>& deleted) {
  (void)restore_copies(branch, deleted);
}

namespace {

std::vector<BranchHolder> restore_copies(const std::string& branch, const std::vector<DeletedLocalCopy>& deleted) {
  std::vector<BranchHolder> gone;
  for (const auto& copy : deleted) {
    auto put = git::update_ref_from_checked(copy.place, ref_of(branch), copy.tip, "");
    if (put.ok()) continue;
    std::string line = fmt::format(
        "korvel: warning: {} was deleted from {} and could not be put back at {} after another copy moved: {}\n",
        branch, display_path(copy.place), copy.tip, put.error().fmt());
    std::fputs(line.c_str(), stderr);
    // Not put back because another process made it again is not a loss.
    if (git::branch_tip_exact(copy.place, branch).kind == git::BranchTipProbe::Kind::Missing)
      gone.push_back(copy.holder);
  }
  return gone;
}

}  // namespace

void set_retire_interleave(RetireInterleave f) { interleave_slot() = std::move(f); }

}  // namespace korvel::retire
