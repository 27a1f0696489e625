#include "retire/retire_branch.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "git/worktrees.hpp"
#include "retire/branch_workspaces.hpp"
#include "retire/finish.hpp"
#include "retire/judge.hpp"
#include "retire/verdict_store.hpp"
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

// Step 6 for one local copy: true when a copy moved (what this attempt deleted is then put back).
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
  auto deleted = git::run_git_checked({"update-ref", "-d", ref_of(branch), copy.tip}, place.path);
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

// Step 7: true when the origin's copy moved.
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

// Steps 6 and 7 of one attempt.
std::variant<Moved, Carried> delete_copies(const Census& census, const std::string& branch,
                                           const BranchCopies& judged, int attempt) {
  Carried carried;
  std::vector<DeletedLocalCopy> restorable;
  for (std::size_t k = 0; k < judged.copies.size(); ++k) {
    const BranchCopy& copy = judged.copies[k];
    if (copy.holder.is_origin()) continue;
    interleave(RetireStep::BeforeLocalDelete, attempt, k);
    if (delete_local_copy(census, branch, copy, restorable, carried)) {
      delete_ref_with_restore(branch, restorable);
      return Moved{};
    }
  }
  for (std::size_t k = 0; k < judged.copies.size(); ++k) {
    const BranchCopy& copy = judged.copies[k];
    if (!copy.holder.is_origin()) continue;
    interleave(RetireStep::BeforeOriginDelete, attempt, k);
    if (delete_origin_copy(census, branch, copy, carried)) {
      delete_ref_with_restore(branch, restorable);
      return Moved{};
    }
    break;  // the first origin copy only
  }
  return carried;
}

std::vector<std::string> displayed(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(display_path(p));
  return out;
}

RetirementReport kept_after_moves(AnyRetirement verdict, const std::string& branch, int attempts) {
  verdict.klass = RetirementClass::Keep;
  verdict.reason = KeepReason::Unknown;
  verdict.cause = copy_cause(
      branch, fmt::format("a copy of it moved on each of {} reads made immediately before deleting it", attempts));
  verdict.proof.reset();
  verdict.superseded_by.reset();
  verdict.differing_paths.clear();
  RetirementReport report;
  report.verdict = std::move(verdict);
  report.derivation = VerdictDerivation::Derived;
  report.outcome = RetirementOutcome::Kept;
  return report;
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
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    JudgedBranch judged = judge_branch(census, branch, to_judge, options);
    last = judged.retirement;
    RetirementReport report;
    report.derivation = judged.derivation;
    if (!may_carry_out(judged.retirement, mode)) {
      report.verdict = std::move(judged.retirement);
      report.outcome = RetirementOutcome::Kept;
      return report;
    }
    BranchWorkspaces workspaces = run_roots_of_branch(census, branch, to_judge.copies);
    if (dry_run) {
      report.verdict = std::move(judged.retirement);
      report.deleted = branch_holders_of(census, to_judge.copies);
      report.slots_returned = displayed(workspaces.slots);
      report.run_roots_removed = displayed(workspaces.run_roots);
      for (const auto& s : workspaces.sessions) report.sessions_closed.push_back(s.token);
      report.outcome = RetirementOutcome::WouldRetire;
      return report;
    }
    interleave(RetireStep::BeforeReread, attempt, 0);
    if (branch_copies(census, branch, options.ask_origin_before_deleting, true) == to_judge) {
      auto done = delete_copies(census, branch, to_judge, attempt);
      if (auto* carried = std::get_if<Carried>(&done)) {
        RetirementReport finished =
            finish_retirement(census, branch, std::move(judged.retirement), std::move(workspaces),
                              std::move(carried->deleted), std::move(carried->failed), mode, trigger);
        finished.derivation = judged.derivation;
        if (options.verdict_directory && finished.outcome == RetirementOutcome::Retired) {
          std::error_code ec;
          fs::remove(verdict::verdict_file(options.verdict_directory->path, census.identity(), branch), ec);
        }
        return finished;
      }
    }
    // A copy moved: judge what is there now, unless this was the last attempt.
    if (attempt + 1 < kAttempts) to_judge = branch_copies(census, branch, options.ask_origin_before_deleting, true);
  }
  return kept_after_moves(std::move(last), branch, kAttempts);
}

void delete_ref_with_restore(const std::string& branch, const std::vector<DeletedLocalCopy>& deleted) {
  for (const auto& copy : deleted) {
    auto put = git::run_git_checked({"update-ref", ref_of(branch), copy.tip, ""}, copy.place);
    if (put.ok()) continue;
    std::string line = fmt::format(
        "korvel: warning: {} was deleted from {} and could not be put back at {} after another copy moved: {}\n",
        branch, display_path(copy.place), copy.tip, put.error().fmt());
    std::fputs(line.c_str(), stderr);
  }
}

void set_retire_interleave(RetireInterleave f) { interleave_slot() = std::move(f); }

}  // namespace korvel::retire
