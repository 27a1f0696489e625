#include "retire/judge.hpp"

#include <fmt/format.h>

#include "git/history.hpp"
#include "git/native.hpp"
#include "git/read_cache.hpp"
#include "git/merge.hpp"
#include "git/refs.hpp"
#include "git/verbs.hpp"
#include "git/worktrees.hpp"
#include "locks/locks.hpp"
#include "native_objects/path_key.hpp"
#include "publish/reported_merge.hpp"
#include "retire/branch_stream.hpp"
#include "retire/branch_workspaces.hpp"
#include "workspace/in_use.hpp"
#include "workspace/run_roots.hpp"

namespace korvel::retire {

namespace fs = std::filesystem;
using records::HolderKind;
using records::KeepReason;
using records::RetirementClass;
using records::UnknownCause;

namespace {

AnyRetirement keep(const JudgeCensus& census, const std::string& branch, const JudgeCopies& copies, KeepReason reason,
                   std::optional<UnknownCause> cause = {}) {
  return kept_verdict(census, branch, copies.copies, reason, std::move(cause));
}

bool on_branch(const git::WorktreeEntry& w, const std::string& branch) { return git::worktree_holds_branch(w, branch); }

struct Veto {
  KeepReason reason;
  std::optional<UnknownCause> cause;
  std::string why;  // what the report says of a keep the reason word alone does not explain
};

// What finishing a retirement of the branch would do to a place: remove it with a dead session's
// run root, return its pool slot (resetting the slot's worktree), or leave it be.
enum class Finishing { LeavesIt, RemovesIt, ReturnsIt };

Finishing finishing_of(const JudgeCensus& census, const JudgePlace& place, const std::string& branch) {
  if (place.kind == HolderKind::Slot) return Finishing::ReturnsIt;
  auto family = workspace::run_root_family_dir(census.identity);
  if (!family.ok()) return Finishing::LeavesIt;
  const fs::path runs = *family / "runs";
  for (const workspace::Record& record : census.session_records) {
    if (record.identity != census.identity || record.branch != branch || record.slot) continue;
    if (workspace::session_in_use(record, census.use_floor)) continue;
    if (lies_inside(record.run_root, runs) && (native_objects::same_path(place.path, record.run_root) ||
                                               lies_inside(place.path, record.run_root)))
      return Finishing::RemovesIt;
  }
  return Finishing::LeavesIt;
}

// What deleting the branch and finishing its retirement could lose in a pool slot or run clone:
// a worktree stopped in an operation, a worktree on the branch that is dirty; and, where finishing removes the
// run root or returns the slot, a detached or another branch's worktree it takes along that holds
// commits outside the base or uncommitted changes, or (with a run root) a stash.
std::optional<Veto> other_work_in_place(const JudgeCensus& census, const JudgePlace& place, const std::string& branch) {
  auto listed = git::list_worktrees(place.path);
  if (!listed.ok()) return Veto{KeepReason::Unknown, cause_from_error("worked-in", place.path, listed.error()), {}};
  const Finishing finishing = finishing_of(census, place, branch);
  const std::string base_tip = census.base_tip.value_or("");
  const std::string base = census.base.value_or("the base");
  auto taken_along = [&](const fs::path& worktree) {
    if (finishing == Finishing::RemovesIt) return true;
    return finishing == Finishing::ReturnsIt && place.slot_dir &&
           native_objects::same_path(worktree, *place.slot_dir / "worktree");
  };
  auto lost = [&](const fs::path& worktree, std::string_view what) {
    return Veto{KeepReason::DirtyWorktree, {},
                fmt::format("{} is not on {} but holds {}, which finishing the retirement would {}", worktree.string(),
                            branch, what,
                            finishing == Finishing::RemovesIt ? "remove with its run root"
                                                              : "reset when it returns the slot")};
  };
  for (const git::WorktreeEntry& w : *listed) {
    if (native_objects::same_path(w.path, place.path)) continue;
    std::error_code ec;
    if (!fs::is_directory(w.path, ec)) continue;
    // An operation stopped there (a merge being resolved, a rebase, a bisect) is left as it is.
    auto op = git::operation_in_progress(w.path);
    if (!op.ok()) return Veto{KeepReason::Unknown, cause_from_error("worked-in", w.path, op.error()), {}};
    if (*op) return Veto{KeepReason::DirtyWorktree, {}, {}};
    if (on_branch(w, branch)) {
      auto dirty = git::is_dirty(w.path);
      if (!dirty.ok()) return Veto{KeepReason::Unknown, cause_from_error("worked-in", w.path, dirty.error()), {}};
      if (*dirty) return Veto{KeepReason::DirtyWorktree, {}, {}};
      continue;
    }
    if (!taken_along(w.path)) continue;
    // Another branch's or a detached worktree that finishing takes along: its commits must
    // already be in the base and it must be clean.
    auto head = git::rev_parse_verify_quiet(w.path, "HEAD^{commit}");
    if (!head.ok()) return Veto{KeepReason::Unknown, cause_from_error("worked-in", w.path, head.error()), {}};
    if (head->code != 0) continue;  // an unborn HEAD holds no commit
    std::string id = head->out;
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    auto in_base = git::object_exists_and_ancestor(git::RepoPair(w.path, census.objects_dir), id, base_tip);
    if (!in_base.ok()) return Veto{KeepReason::Unknown, cause_from_error("worked-in", w.path, in_base.error()), {}};
    if (!*in_base) return lost(w.path, fmt::format("commits outside {}", base));
    auto dirty = git::is_dirty(w.path);
    if (!dirty.ok()) return Veto{KeepReason::Unknown, cause_from_error("worked-in", w.path, dirty.error()), {}};
    if (*dirty) return lost(w.path, "uncommitted changes");
  }
  if (finishing != Finishing::RemovesIt) return std::nullopt;
  // A place whose refs list no stash has none; git is asked only about one that is listed.
  if (git::read_fresh([&] { return git::native::ref_listed(place.path, "refs/stash"); }) == git::native::Tri::No)
    return std::nullopt;
  auto stash = git::rev_parse_verify_quiet(place.path, "refs/stash");
  if (!stash.ok()) return Veto{KeepReason::Unknown, cause_from_error("worked-in", place.path, stash.error()), {}};
  if (stash->code == 0)
    return Veto{KeepReason::DirtyWorktree, {},
                fmt::format("{} holds a stash, which finishing the retirement would remove with its run root",
                            place.path.string())};
  return std::nullopt;
}

}  // namespace

JudgedBranch judge_branch(const JudgeCensus& census, const std::string& branch, const JudgeCopies& copies,
                          const JudgeOptions& options) {
  JudgedBranch out{{}, copies, VerdictDerivation::Derived};
  auto answer = [&](AnyRetirement r) {
    out.retirement = std::move(r);
    return out;
  };

  if (!census.base || !census.base_tip) {
    UnknownCause cause = census.failure ? *census.failure
                                        : UnknownCause{"census", git::path_text(census.checkout), "the base could not be read"};
    return answer(keep(census, branch, copies, KeepReason::Unknown, std::move(cause)));
  }
  if (branch == *census.base) return answer(keep(census, branch, copies, KeepReason::IsBase));

  for (const workspace::Record& record : census.session_records) {
    if (record.identity != census.identity || record.state != workspace::SessionState::Open) continue;
    bool ours = false;
    for (const JudgePlace& p : census.places) ours = ours || native_objects::same_path(p.path, record.clone);
    if (!ours) continue;
    if (record.branch != branch) {
      auto checked_out = git::head_branch_of_checkout(record.worktree);
      if (!checked_out.ok() || !git::worktree_holds_branch({record.worktree, *checked_out}, branch)) continue;
    }
    // In use (its owner runs, something works in it, or it was used lately): its agent's still.
    if (auto use = workspace::session_in_use(record, census.use_floor)) {
      out.why = fmt::format("session {} is in use: {}", record.token, workspace::in_use_text(*use));
      return answer(keep(census, branch, copies, KeepReason::HeldByLiveSession));
    }
    auto held = locks::is_held("run:" + record.run_root.string());
    if (!held.ok())
      return answer(keep(census, branch, copies, KeepReason::Unknown,
                         cause_from_error("live-holder", record.run_root, held.error())));
    if (*held) return answer(keep(census, branch, copies, KeepReason::HeldByLiveSession));
  }

  for (const Exclusion& e : options.exclusions)
    if (e.identity == census.identity && e.branch == branch) return answer(keep(census, branch, copies, KeepReason::Excluded));

  auto places_of = [&](bool checkouts) {
    std::vector<const JudgePlace*> listed;
    for (const JudgeCopy& c : copies.copies) {
      if (!c.place || *c.place >= census.places.size()) continue;
      const JudgePlace& p = census.places[*c.place];
      if ((p.kind == HolderKind::Checkout) == checkouts) listed.push_back(&p);
    }
    return listed;
  };

  // A merge (or any operation) stopped in a worktree may be a person's resolution under way:
  // judging never abandons it; the worktree keeps the branch below.

  if (!copies.problems.empty()) return answer(keep(census, branch, copies, KeepReason::Unknown, copies.problems.front()));

  CachedVerdict cached = cached_verdict(census, branch, *census.base, *census.base_tip, copies, options);
  out.derivation = cached.derivation;
  if (cached.verdict.reached != retire::Reached::Concluded) return answer(std::move(cached.verdict.retirement));

  for (const JudgePlace* p : places_of(true)) {
    auto listed = git::list_worktrees(p->path);
    if (!listed.ok())
      return answer(keep(census, branch, copies, KeepReason::Unknown, cause_from_error("worked-in", p->path, listed.error())));
    for (const git::WorktreeEntry& w : *listed)
      if (on_branch(w, branch)) return answer(keep(census, branch, copies, KeepReason::CheckedOut));
  }
  for (const JudgePlace* p : places_of(false)) {
    if (auto veto = other_work_in_place(census, *p, branch)) {
      out.why = std::move(veto->why);
      return answer(keep(census, branch, copies, veto->reason, std::move(veto->cause)));
    }
  }
  out.why = std::move(cached.why);
  return answer(std::move(cached.verdict.retirement));
}

}  // namespace korvel::retire

namespace korvel::retire {

namespace {
// All of the census a judgement reads but its session records and journals.
JudgeCensus light_judge_census_of(const Census& census) {
  JudgeCensus out;
  out.identity = census.identity();
  out.checkout = census.checkout();
  out.objects_dir = census.objects_dir;
  out.origin_url = census.origin_url.value_or("");
  for (const CensusPlace& p : census.places) out.places.push_back({p.path, p.kind, p.slot_dir});
  out.base = census.base;
  out.base_tip = census.base_tip;
  out.failure = census.failure;
  out.streams_unlisted = census.streams_unlisted;
  out.use_floor = census.use_floor;
  if (census.trailer_keys) out.landed_trailer = census.trailer_keys->landed_commit_key;
  out.registry = census.registry;
  return out;
}

bool same_places(const std::vector<JudgePlace>& a, const std::vector<JudgePlace>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const JudgePlace& x, const JudgePlace& y) {
    return x.path == y.path && x.kind == y.kind && x.slot_dir == y.slot_dir;
  });
}

bool reads_the_same(const JudgeCensus& a, const JudgeCensus& b) {
  return a.identity == b.identity && a.checkout == b.checkout && a.objects_dir == b.objects_dir &&
         a.origin_url == b.origin_url && same_places(a.places, b.places) && a.base == b.base &&
         a.base_tip == b.base_tip && a.failure == b.failure && a.streams_unlisted == b.streams_unlisted &&
         a.use_floor == b.use_floor && a.landed_trailer == b.landed_trailer && a.registry == b.registry;
}
}  // namespace

struct JudgeView {
  JudgeCensus census;
  std::span<const workspace::Record> session_records;
  std::span<const status::Recorded> streams;
};

JudgeCensus judge_census_of(const Census& census) {
  JudgeCensus out = light_judge_census_of(census);
  out.session_records.assign(census.session_records.begin(), census.session_records.end());
  out.streams.assign(census.streams.begin(), census.streams.end());
  return out;
}

std::shared_ptr<const JudgeCensus> judge_census_view(const Census& census) {
  const JudgeView* kept = census.judge_view.get();
  if (kept != nullptr && kept->session_records.data() == census.session_records.data() &&
      kept->session_records.size() == census.session_records.size() &&
      kept->streams.data() == census.streams.data() && kept->streams.size() == census.streams.size() &&
      reads_the_same(kept->census, light_judge_census_of(census)))
    return std::shared_ptr<const JudgeCensus>(census.judge_view, &kept->census);
  census.judge_view = std::make_shared<JudgeView>(JudgeView{judge_census_of(census), census.session_records, census.streams});
  return std::shared_ptr<const JudgeCensus>(census.judge_view, &census.judge_view->census);
}

JudgeCopies judge_copies_of(const BranchCopies& copies) {
  JudgeCopies out;
  for (const BranchCopy& c : copies.copies) out.copies.push_back({c.holder.place, c.tip});
  out.problems = copies.problems;
  return out;
}

namespace {

// A merge the host reports goes into the journal as the branch's landing: into its session's
// stream when a session published it, else into the branch's own stream, both of which the
// landing facts read back.
void record_reported_landing(const registry::Registry* registry, const ReportedMerge& merge) {
  if (!registry) return;
  release::JournalRequest journal;
  if (merge.session) {
    journal.session_token = *merge.session;
    journal.session_identity = merge.identity;
  } else {
    journal.named_stream = branch_stream_name(merge.identity, merge.branch);
  }
  publish::ReportedWork work{merge.identity, merge.branch, merge.change_url.href(), merge.tip, merge.repository,
                             journal};
  publish::record_reported_merge(work, *registry, publish::ReportedMerge{merge.merged.commit, merge.merged.head},
                                 merge.merged_at);
}

}  // namespace

JudgedBranch judge_branch(const Census& census, const std::string& branch, const BranchCopies& copies,
                          const RetirementOptions& options) {
  JudgeOptions judging;
  judging.hosts = options.host_factory;
  judging.exclusions = options.exclusions;
  judging.may_fetch = options.may_fetch;
  judging.record_reported_landing = options.record_reported_landing;
  judging.discard_worktree_state = options.discard_worktree_state;
  judging.record_reported_merge = record_reported_landing;
  judging.find_repository = [&](const JudgeCensus&, const JudgeCopy& copy) {
    return repository_holding_copy(census, BranchCopy{HolderRef{copy.place}, copy.tip}, branch, options.may_fetch);
  };
  std::optional<retire::VerdictStore> store;
  if (options.verdict_directory) {
    store = retire::VerdictStore{options.verdict_directory->path, {}};
    judging.store = &*store;
  }
  // Held here: a judgement that judges again may replace the census's kept view.
  const std::shared_ptr<const JudgeCensus> view = judge_census_view(census);
  JudgedBranch judged = judge_branch(*view, branch, judge_copies_of(copies), judging);
  if (store)
    for (auto& f : store->failures) options.verdict_directory->unrecorded.push_back(std::move(f));
  return judged;
}

}  // namespace korvel::retire
