#include "workspace/session_holds.hpp"

#include <system_error>

#include "git/refs.hpp"
#include "git/worktrees.hpp"
#include "native_objects/question.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "workspace/in_use.hpp"
#include "workspace/leftover_work.hpp"
#include "workspace/session_store.hpp"

namespace korvel::workspace {

namespace fs = std::filesystem;

const Census* CensusCache::census_of(const std::string& identity) {
  auto it = taken_.find(identity);
  if (it == taken_.end()) {
    auto census = services().take_census(identity, context_);
    // A failed census is kept as a failure; its error is not reported.
    it = taken_.emplace(identity, census.ok() ? *census : nullptr).first;
  }
  return it->second.get();
}

std::vector<SessionSummary> open_session_summaries(std::span<const Record> records) {
  std::vector<SessionSummary> out;
  for (const auto& r : records)
    if (r.state == SessionState::Open) out.push_back(SessionSummary{r.token, r.run_root});
  return out;
}

Result<HoldersContext> holders_context(std::span<const Record> records, const HoldingsServices& services) {
  HoldersContext context;
  KORVEL_TRY_ASSIGN(context.registry, registry::load());
  KORVEL_TRY_ASSIGN(context.rules, policy::load_rules(context.registry));
  KORVEL_TRY_ASSIGN(context.streams, services.read_event_streams());
  context.trailer_keys = context.rules.rules.trailer_prefix
                             ? trailers::TrailerKeys::from_prefix(*context.rules.rules.trailer_prefix)
                             : trailers::TrailerKeys::defaults();
  context.records = records;
  context.services = &services;
  // The default floor, unless the caller (the sweep) hands in its own.
  context.use_floor = kDefaultUseFloor;
  return context;
}

namespace {

// What the census and the judge say of the record's branch. True: it holds.
bool branch_holds(const Record& record, CensusCache& cache) {
  const Census* census = cache.census_of(record.identity);
  if (!census) return true;
  const auto& services = cache.services();
  auto copies = services.branch_copies(*census, record.branch);
  if (copies.empty()) {
    // Retired and gone from every place: nothing of the branch is left to lose.
    if (services.retirement_recorded(cache.context().streams.get(), record.identity, record.branch)) return false;
    auto recorded = services.newest_branch_record(cache.context().streams.get(), record.token, record.branch);
    if (!recorded) return true;
    copies.push_back(std::move(*recorded));
  }
  auto answer = services.judge_branch(*census, record.branch, copies);
  if (!answer.ok()) return true;
  if (const auto* early = std::get_if<EarlyAnswer>(&*answer)) return early->flag;
  const auto& judgment = std::get<BranchJudgment>(*answer);
  return judgment.retirement_class != RetirementClass::Retirable && judgment.reason != KeepReason::IsBase;
}

}  // namespace

Holdings session_holdings(const Record& record, std::span<const SessionSummary> open_sessions, CensusCache& cache) {
  // Open or closed, a session whose owner still runs, or in whose place a process works, is its
  // holder's: a launcher that outlives its sessions may still need what they left. An open one
  // used within the floor is its agent's too, though the shell that ran its last command is gone.
  if (session_in_use(record, cache.context().use_floor)) return Holdings::Holds;
  if (branch_holds(record, cache)) return Holdings::Holds;
  if (!owns_its_tree_among(record, open_sessions)) return Holdings::HoldsNothing;
  std::error_code ec;
  const auto status = fs::status(record.worktree, ec);
  if (ec || !fs::is_directory(status)) return Holdings::HoldsNothing;
  auto dirty = git::is_dirty(record.worktree);
  if (!dirty.ok() || *dirty) return Holdings::Holds;
  // A stash is work a clean worktree does not show; the next session in the place would find it.
  CloneScope scope;
  scope.fetch = false;
  if (clone_stash_work(record.clone, scope)) return Holdings::Holds;
  return Holdings::HoldsNothing;
}

std::optional<std::string> parse_object_id(std::string_view text) {
  if (!native_objects::is_full_object_id(text)) return std::nullopt;
  return std::string(text);
}

namespace {

bool passes_at_once(const Record& record) { return !record.slot || record.state == SessionState::Open; }

}  // namespace

bool owns_its_tree_among(const Record& record, std::span<const SessionSummary> open_sessions) {
  if (passes_at_once(record)) return true;
  for (const auto& open : open_sessions)
    if (open.token != record.token && same_place(open.run_root, record.run_root)) return false;
  std::error_code ec;
  const auto status = fs::status(record.worktree, ec);
  if (ec || !fs::is_directory(status)) return false;
  auto branch = git::current_branch(record.worktree);
  return branch.ok() && git::worktree_holds_branch({record.worktree, *branch}, record.branch);
}

Result<bool> owns_its_tree(const Record& record) {
  if (passes_at_once(record)) return true;
  KORVEL_TRY_ASSIGN(auto records, list_session_records());
  const auto open = open_session_summaries(records);
  return owns_its_tree_among(record, open);
}

}  // namespace korvel::workspace
