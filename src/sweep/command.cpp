#include "sweep/command.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "git/git_text.hpp"
#include "git/read_cache.hpp"
#include "home_files/home_files.hpp"
#include "host/github_host.hpp"
#include "recovery_cache/recovery_cache.hpp"
#include "registry/repository_resolve.hpp"
#include "retire/judging_services.hpp"
#include "platform/pass_progress.hpp"
#include "platform/system.hpp"
#include "shell_words/shell_words.hpp"
#include "sweep/family.hpp"
#include "sweep/run_clone_examination.hpp"
#include "workspace/abandoned_runs.hpp"
#include "workspace/in_use.hpp"
#include "workspace/run_roots.hpp"
#include "workspace/session_holds.hpp"
#include "workspace/session_store.hpp"

namespace fs = std::filesystem;

namespace korvel::sweep {

namespace {

constexpr std::string_view kLifecycleReason =
    "the per-run lifecycle clone root, which `korvel session open` keeps as a bounded recovery history so a dead "
    "run's branch stays reachable; this verb reaps nothing in it as a workspace, and removes a run root only with a "
    "branch the finished-branches family retires, or once nothing holds it, as the next open does";
constexpr std::string_view kPoolReason =
    "the pool of warm slots a session of this repository may be placed on next; this verb removes no slot, and "
    "returns one only where the finished-branches family retires a branch it held";
constexpr std::string_view kPreservedReason =
    "the unpublished branches sessions of this repository left behind \u2014 handed back into this checkout, or "
    "still only in a run clone under runs/ \u2014 each of which holds its run root from reclamation; this verb lands "
    "and discards none of them";
constexpr std::string_view kStrayReason = "not a family this verb cuts run roots under";
constexpr std::string_view kStrayOwner =
    "whoever put it there: it is not korvel state, no korvel verb touches it, and removing it by hand is theirs";
constexpr std::string_view kFinishedOwner =
    "`korvel retire-finished`, which runs the same pass over every registered identity and names what it retired "
    "and kept";

std::string lifecycle_owner(const std::string& repo) {
  return "`korvel recoverable --repo " + repo +
         "` names the branch each retained run left and the verb that lands or discards it; the next `korvel "
         "session open` of this repository reclaims a run root once nothing holds it";
}
std::string pool_owner(const std::string& repo) {
  return "`korvel pool status " + repo + "` reads the slots; `korvel pool prune " + repo + "` empties the idle ones";
}
std::string preserved_owner(const std::string& repo) {
  return "`korvel recoverable --repo " + repo + "` names each one and the verb that lands or discards it";
}

bool is_directory_following(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::is_directory(st);
}

std::string path_key(const fs::path& p) { return p.lexically_normal().string(); }

using Duration = std::chrono::nanoseconds;

Duration to_duration(const cli::MinAge& floor) {
  return std::chrono::seconds(floor.seconds) + std::chrono::nanoseconds(floor.nanos);
}

std::uint64_t whole_seconds(Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The record as it is now, read under its lock; nullopt when it is gone.
struct Reread {
  bool gone = false;
  std::optional<workspace::Record> record;
};

// Removes the record file under its session lock, and only while the record is the one that was
// judged: a session adopted or reopened meanwhile keeps its record.
// A run root is found by its session's record (a pool slot is found as a slot of its pool): the
// record goes only once the run root has, so that a pass that keeps the branch, or a sweep killed
// before its pass, leaves no run root that nothing finds again.
bool names_a_run_root(const workspace::Record& record) {
  return !record.slot && platform::entry_type(record.run_root).error != ENOENT;
}

RecordDisposition forget_record(const workspace::Record& judged, const fs::path& file) {
  auto lock = workspace::lock_session(judged.token);
  if (!lock) return NotRemovable{lock.error().fmt()};
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return Forgotten{};
  auto now = workspace::read_session_record(judged.token);
  if (!now) return NotRemovable{now.error().fmt()};
  if (!workspace::same_session(judged, *now)) return NotRemovable{"the session changed while this sweep judged it"};
  if (auto use = workspace::session_held(*now)) return NotRemovable{"it is in use: " + workspace::in_use_text(*use)};
  if (!fs::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory)
    return NotRemovable{error::os_error_text(ec.value())};
  return Forgotten{};
}

}  // namespace

std::array<std::string_view, 2> order_families(std::string_view a, std::string_view b) {
  if (b < a) return {b, a};
  return {a, b};
}

Result<void> classify_workspaces(SweepReport& report, const registry::Registry& registry) {
  std::map<std::string, registry::ResolvedRepository> owners;
  for (const auto& [key, identity] : registry.identities) {
    auto resolved = registry::resolve_repository(registry, key);
    if (!resolved) continue;
    KORVEL_TRY_ASSIGN(fs::path dir, workspace::run_root_family_dir(key));
    owners.insert_or_assign(path_key(dir), std::move(*resolved));
  }

  const fs::path& root = report.root;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return ok();
    return error::io_error("read the workspaces under", root.string(), ec);
  }
  std::vector<fs::path> entries;
  for (; it != end; it.increment(ec)) {
    if (ec) {
      report.not_examined.push_back(UnexaminedFamily{
          root, "an entry under it could not be read: " + error::os_error_text(ec.value()),
          "an operator who can list " + root.string() + ": this verb names every family under it once the listing answers",
          "root"});
      break;
    }
    const std::string name = it->path().filename().string();
    if (name == kPublications || name == kRecoveries) continue;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());

  for (const auto& entry : entries) {
    const bool runs = is_directory_following(entry / "runs");
    const bool pool = is_directory_following(entry / "pool");
    auto owner = owners.find(path_key(entry));
    const bool owned = owner != owners.end();
    if (!runs && !pool && !owned) {
      report.not_examined.push_back(
          UnexaminedFamily{entry, std::string(kStrayReason), std::string(kStrayOwner), "stray"});
      continue;
    }
    const std::string repo = owned ? shell_words::quote(owner->second.identity) : "REPO";
    if (runs)
      report.not_examined.push_back(
          UnexaminedFamily{entry / "runs", std::string(kLifecycleReason), lifecycle_owner(repo), "lifecycle-runs"});
    if (pool)
      report.not_examined.push_back(UnexaminedFamily{entry / "pool", std::string(kPoolReason), pool_owner(repo), "pool"});
    if (owned)
      report.not_examined.push_back(UnexaminedFamily{fs::path(owner->second.checkout), std::string(kPreservedReason),
                                                     preserved_owner(repo), "preserved-branches"});
  }
  return ok();
}

Result<void> sweep_session_records(SweepReport& report, const std::vector<workspace::Record>& records) {
  const auto open = workspace::open_session_summaries(records);
  KORVEL_TRY_ASSIGN(auto context, workspace::holders_context(records, retire::judging_holdings_services()));
  context.use_floor = to_duration(report.min_age);
  // When each was last used, read before the holdings test asks git about its worktree.
  std::vector<fs::file_time_type> used;
  used.reserve(records.size());
  for (const auto& record : records) used.push_back(workspace::last_used(record));
  std::vector<std::pair<const workspace::Record*, fs::file_time_type>> kept;
  {
    git::NativeScope scope;
    workspace::CensusCache cache(context);
    platform::PassProgress progress("sweep", "session records judged", records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      progress.advance();
      if (workspace::session_holdings(records[i], open, cache) == workspace::Holdings::HoldsNothing)
        kept.emplace_back(&records[i], used[i]);
    }
  }
  recovery_cache::clear_thread_caches();

  const Duration floor = to_duration(report.min_age);
  std::vector<SweptSessionRecord> swept;
  for (const auto& [record, written] : kept) {
    KORVEL_TRY_ASSIGN(fs::path file, workspace::session_record_path(record->token));
    auto now = fs::file_time_type::clock::now();
    Duration age = written > now ? Duration::zero() : std::chrono::duration_cast<Duration>(now - written);
    RecordDisposition disposition;
    std::optional<fs::path> awaits;
    if (age < floor) disposition = KeptYoung{whole_seconds(age), report.min_age.seconds};
    else if (report.dry_run) disposition = Forgotten{};
    else if (names_a_run_root(*record)) {
      disposition = Forgotten{};
      awaits = record->run_root;
    } else {
      disposition = forget_record(*record, file);
    }
    swept.push_back(SweptSessionRecord{file, record->token, record->branch, std::move(disposition), std::move(awaits)});
  }
  std::stable_sort(swept.begin(), swept.end(),
                   [](const SweptSessionRecord& a, const SweptSessionRecord& b) { return a.session < b.session; });
  for (auto& s : swept) report.session_records.push_back(std::move(s));
  return ok();
}

void forget_records_of_removed_run_roots(SweepReport& report, const std::vector<workspace::Record>& records) {
  for (SweptSessionRecord& swept : report.session_records) {
    if (!swept.awaits_run_root) continue;
    auto judged = std::find_if(records.begin(), records.end(),
                               [&](const workspace::Record& r) { return r.token == swept.session; });
    if (judged == records.end()) continue;
    if (names_a_run_root(*judged))
      swept.disposition = NotRemovable{fmt::format(
          "the run root {} it names is still there, and this record is how that run root is found",
          swept.awaits_run_root->string())};
    else
      swept.disposition = forget_record(*judged, swept.path);
    swept.awaits_run_root.reset();
  }
}

std::vector<std::string> forgotten_tokens(const std::vector<SweptSessionRecord>& swept, bool dry_run) {
  std::vector<std::string> tokens;
  if (dry_run) return tokens;
  for (const auto& s : swept)
    if (std::holds_alternative<Forgotten>(s.disposition)) tokens.push_back(s.session);
  return tokens;
}

std::vector<workspace::Record> records_to_hand_on(const std::vector<workspace::Record>& records,
                                                  const std::vector<std::string>& forgotten) {
  std::vector<workspace::Record> out = records;
  for (auto& r : out)
    if (std::find(forgotten.begin(), forgotten.end(), r.token) != forgotten.end()) r.state = workspace::SessionState::Closed;
  return out;
}

namespace {

// The run roots under each registered identity's runs/ that nothing holds any more go by the rule
// the next open of that repository applies, so that one the finished-branches pass could not take
// (someone was in it when its branch was retired) is not left waiting for an open.
void prune_abandoned_run_roots(SweepReport& report, const registry::Registry& registry) {
  for (const auto& [key, identity] : registry.identities) {
    auto resolved = registry::resolve_repository(registry, key);
    if (!resolved) continue;
    auto family = workspace::run_root_family_dir(key);
    if (!family) continue;
    std::vector<std::pair<fs::path, std::uint64_t>> measured;
    workspace::PruneOptions options;
    options.checkout_fetched = false;
    options.before_removal = [&](const fs::path& root) { measured.emplace_back(root, tree_size(root)); };
    auto pruned = workspace::prune_abandoned_run_roots(*family / "runs", resolved->checkout, options);
    for (auto& [root, bytes] : measured)
      if (platform::entry_type(root).error == ENOENT) report.reclaimed.push_back(ReclaimedWorkspace{{}, root, bytes});
    if (!pruned)
      report.not_examined.push_back(UnexaminedFamily{
          *family / "runs", "its abandoned run roots could not be judged: " + pruned.error().fmt(),
          lifecycle_owner(shell_words::quote(key)), "lifecycle-runs"});
  }
}

}  // namespace

void finished_branches_pass(SweepReport& report, bool dry_run, std::vector<workspace::Record> records,
                            const FinishedBranchesRun& run) {
  auto answer = run(dry_run, std::move(records));
  if (answer) {
    report.finished_branches = std::move(*answer);
    return;
  }
  report.not_examined.push_back(UnexaminedFamily{
      report.root, "the finished branches of the registered identities could not be examined: " + answer.error().fmt(),
      std::string(kFinishedOwner), "finished-branches"});
}

void finished_branches_pass(SweepReport& report, bool dry_run, std::vector<workspace::Record> records) {
  finished_branches_pass(report, dry_run, std::move(records),
                         [](bool rehearsal, std::vector<workspace::Record> handed) {
                           const host::GithubHostFactory hosts;
                           retire::RetireFinishedRequest request;
                           request.dry_run = rehearsal;
                           return retire::retire_finished_command(&hosts, request, retire::RetirementTrigger::Sweep,
                                                                  std::move(handed));
                         });
}

Result<SweepReport> sweep_command(bool dry_run, const cli::MinAge& floor) {
  KORVEL_TRY_ASSIGN(fs::path home, home_files::home_dir());
  SweepReport report;
  report.root = home / "workspaces";
  report.min_age = floor;
  report.dry_run = dry_run;
  KORVEL_TRY_ASSIGN(SweepContext context, open_context());
  KORVEL_TRY(classify_workspaces(report, context.registry));
  KORVEL_TRY_ASSIGN(auto records, workspace::list_session_records());
  KORVEL_TRY(sweep_session_records(report, records));
  for (std::string_view family : order_families(kPublications, kRecoveries))
    KORVEL_TRY(read_family(report, family, floor, context));
  auto handed = records_to_hand_on(records, forgotten_tokens(report.session_records, dry_run));
  finished_branches_pass(report, dry_run, std::move(handed));
  if (!dry_run) prune_abandoned_run_roots(report, context.registry);
  forget_records_of_removed_run_roots(report, records);
  return report;
}

Result<void> reclaim_before_run(std::string_view family) {
  const cli::MinAge floor = std::get<cli::MinAge>(cli::parse_min_age_hours("24"));
  KORVEL_TRY_ASSIGN(fs::path home, home_files::home_dir());
  SweepReport report;
  report.root = home / "workspaces";
  report.min_age = floor;
  KORVEL_TRY_ASSIGN(SweepContext context, open_context());
  KORVEL_TRY(read_family(report, family, floor, context));
  if (!report.not_examined.empty()) {
    const auto& u = report.not_examined.front();
    return Error::InvalidInput(u.path.string() + ": " + u.reason);
  }
  return ok();
}

}  // namespace korvel::sweep
