/*
 * Walks the pools of one or more repositories and reduces each pool to a single outcome value.
 * maintain_pool picks the repositories and hands them one by one to maintain_identity, which
 * settles the declaration, the pool directory and the maintain lock before it touches a slot. The
 * pool lock is held just long enough to trim and list the slots; maintain_slot then runs for each
 * number. A missing command, an unreadable declaration or a busy pool becomes a report entry,
 * while an error ends the whole walk without a report.
 */
#include "pool/maintenance_walk.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "locks/locks.hpp"
#include "pool/acquire.hpp"
#include "pool/listing.hpp"
#include "pool/maintenance_source.hpp"
#include "platform/read_file.hpp"
#include "registry/store.hpp"
#include "text/text.hpp"
#include "workspace/run_roots.hpp"
#include "workspaces/workspace_settings.hpp"

namespace korvel::pool {
namespace {

using Clock = std::chrono::steady_clock;

// The declaration to run, or the entry that says why nothing runs.
std::variant<workspaces::Maintenance, PoolMaintenance> declaration_of(
    const repository_config::MaintenanceSource& source) {
  if (auto* d = std::get_if<repository_config::Declared>(&source)) return d->maintain;
  if (auto* h = std::get_if<repository_config::HostRule>(&source)) {
    // A host rule can be present without a command, which counts the same as no declaration.
    if (h->maintain) return *h->maintain;
    return PoolMaintenance(NoMaintainCommand{});
  }
  if (auto* u = std::get_if<repository_config::Unreadable>(&source))
    return PoolMaintenance(MaintenanceUnreadable{u->message});
  return PoolMaintenance(NoMaintainCommand{});
}

Result<PoolMaintenance> maintain_identity(const registry::ResolvedRepository& repository,
                                          const std::optional<records::Span>& older_than) {
  // The measured time covers loading the settings and finding the declaration. It is taken once,
  // and the same figure goes to maintain_slot for every slot.
  const auto resolving_from = Clock::now();
  KORVEL_TRY_ASSIGN(workspaces::WorkspaceSettings settings, workspaces::load_settings(repository));
  auto declared = declaration_of(maintenance_source(repository, settings));
  if (auto* entry = std::get_if<PoolMaintenance>(&declared)) return *entry;
  // This refers into `declared`, which must therefore stay alive and unchanged through the slot
  // loop.
  const workspaces::Maintenance& maintenance = std::get<workspaces::Maintenance>(declared);
  const double resolving_seconds = std::chrono::duration<double>(Clock::now() - resolving_from).count();

  KORVEL_TRY_ASSIGN(std::filesystem::path family, workspace::run_root_family_dir(repository.identity));
  const std::filesystem::path pool_dir = pool_directory(family);
  std::error_code ec;
  if (!std::filesystem::is_directory(pool_dir, ec)) return PoolMaintenance(NoSlots{});

  // This lock is separate from the pool lock and its guard lives until the function returns, so a
  // second run is turned away during the whole slot walk, not just during the listing.
  const std::string maintain_name = "maintain:" + pool_dir.string();
  KORVEL_TRY_ASSIGN(std::optional<locks::LockGuard> maintain_lock, locks::try_lock(maintain_name, false));
  if (!maintain_lock) {
    // The holder's pid is a best effort: without a lock path, a readable file or a well-formed
    // pid, the pool is still reported as claimed, just without a number.
    std::optional<std::uint32_t> holder;
    auto path = locks::lock_path(maintain_name);
    if (path.ok()) {
      platform::FileRead text = platform::read_file(*path, platform::file_kinds::kLockOwner);
      if (text.ok()) holder = lock_holder_pid(text.text);
    }
    return PoolMaintenance(PoolClaimed{holder});
  }

  std::vector<std::uint32_t> numbers;
  {
    // The guard ends with this block, so this function does not keep the pool lock while slots are
    // maintained. The listing ends here too, which is why the numbers are copied out.
    KORVEL_TRY_ASSIGN(locks::LockGuard pool_lock, locks::acquire(pool_lock_name(pool_dir)));
    KORVEL_TRY_ASSIGN(PoolListing listing, list_slots(repository.identity, pool_dir));
    trim_pool(listing, settings.pool, repository.checkout);
    for (const auto& slot : listing.slots) numbers.push_back(slot.number);
  }
  if (numbers.empty()) return PoolMaintenance(NoSlots{});

  SlotsMaintained walked;
  for (std::uint32_t number : numbers) {
    KORVEL_TRY_ASSIGN(SlotOutcome outcome,
                      maintain_slot(repository.identity, pool_dir, number, maintenance, older_than, resolving_seconds));
    walked.slots.push_back(SlotMaintenance{number, std::move(outcome)});
  }
  return PoolMaintenance(std::move(walked));
}

}  // namespace

std::optional<std::uint32_t> lock_holder_pid(std::string_view lock_text) {
  std::string_view t = text::trim_white_space(lock_text);
  // On text shorter than four characters substr returns what there is, so the comparison fails
  // without a range error.
  if (t.substr(0, 4) != "pid=") return std::nullopt;
  t.remove_prefix(4);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Without this test "pid=" and "pid=+" would read as process 0.
  if (t.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit value from overflowing: 4294967295 is accepted,
    // 4294967296 is refused at its last digit.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

Result<std::vector<MaintainEntry>> maintain_pool(const cli::PoolMaintainArgs& args) {
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  std::vector<registry::ResolvedRepository> repositories;
  if (args.repo) {
    KORVEL_TRY_ASSIGN(registry::ResolvedRepository one, registry::resolve_repository(reg, *args.repo));
    repositories.push_back(std::move(one));
  } else {
    // Several aliases can share an identity; the set visits it once and gives the ascending order.
    std::set<std::string> keys;
    for (const auto& [alias, checkout] : reg.checkouts) keys.insert(checkout.identity);
    for (const auto& key : keys) {
      KORVEL_TRY_ASSIGN(registry::ResolvedRepository one, registry::resolve_repository(reg, key));
      repositories.push_back(std::move(one));
    }
  }
  std::vector<MaintainEntry> report;
  for (const auto& repository : repositories) {
    KORVEL_TRY_ASSIGN(PoolMaintenance outcome, maintain_identity(repository, args.older_than));
    report.push_back(MaintainEntry{repository.identity, std::move(outcome)});
  }
  return report;
}

}  // namespace korvel::pool
