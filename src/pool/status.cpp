/*
 * Counts a pool's slots by condition and works out how many more sessions it admits and whether it
 * admits one now. pool_status locates and lists the pool without taking the pool lock itself, so
 * the result is a snapshot. It fills a Capacity first and then passes it to admits_of and
 * admitted_of, which compute from those numbers alone.
 */
#include "pool/status.hpp"

#include <limits>

#include "pool/acquire.hpp"
#include "pool/listing.hpp"
#include "pool/maintenance_source.hpp"
#include "registry/repository_resolve.hpp"

namespace korvel::pool {
namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// The helpers stop at the ends of the range instead of wrapping: minus(2, 5) is 0, and bump leaves
// a full counter at kMax.
std::uint32_t minus(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }
std::uint32_t plus(std::uint32_t a, std::uint32_t b) { return a > kMax - b ? kMax : a + b; }
std::uint32_t capped(std::size_t n) { return n > kMax ? kMax : static_cast<std::uint32_t>(n); }
void bump(std::uint32_t& n) { n = plus(n, 1); }

}  // namespace

// With pool 4, created 3, surplus 1, two idle or broken slots, and one of two overflow places
// taken, counted is 2, available 1, room 2 and free overflow 1, so the answer is 4.
records::Bound admits_of(const Capacity& c) {
  const auto* overflow = std::get_if<std::uint32_t>(&c.overflow);
  if (!overflow) return records::Unlimited{};
  const std::uint32_t counted = minus(c.created, c.surplus);
  const std::uint32_t available = minus(c.idle_or_broken, c.surplus);
  const std::uint32_t room = minus(c.pool, counted);
  const std::uint32_t free_overflow = minus(*overflow, c.overflow_in_use);
  // A pool of size 0 lends no slots, so leftover idle ones must not add to the answer.
  if (c.pool == 0) return free_overflow;
  return plus(plus(available, room), free_overflow);
}

// This is stricter than admits_of: a free slot counts only if it fits the checkout. A full pool
// whose one free slot belongs to another checkout, with no overflow left, has an admits of 1 but
// is not admitted.
bool admitted_of(const Capacity& c) {
  const std::uint32_t counted = minus(c.created, c.surplus);
  if (c.pool != 0 && (c.pool > counted || c.some_free_slot_fits)) return true;
  const auto* overflow = std::get_if<std::uint32_t>(&c.overflow);
  return !overflow || *overflow > c.overflow_in_use;
}

Result<PoolStatus> pool_status(std::string_view repo) {
  cli::SessionOpenArgs args;
  args.repo = std::string(repo);
  KORVEL_TRY_ASSIGN(PoolLocation located, locate_pool(args));
  KORVEL_TRY_ASSIGN(PoolListing listing, list_slots(located.repository.identity, pool_directory(located.family_dir)));

  PoolStatus status;
  status.identity = located.repository.identity;
  status.pool = located.settings.pool;
  status.overflow = located.settings.overflow;
  status.maintenance = maintenance_source(located.repository, located.settings);

  Capacity capacity;
  capacity.pool = located.settings.pool;
  capacity.overflow = located.settings.overflow;
  status.created = capacity.created = capped(listing.slots.size());
  const std::string checkout = located.execution_checkout.string();
  for (const auto& slot : listing.slots) {
    const SlotCondition& c = slot.inspection.condition;
    if (is_idle(c)) bump(status.idle);
    if (is_in_use(c)) bump(status.in_use);
    if (is_maintaining(c)) bump(status.maintaining);
    if (is_idle(c) || is_broken(c)) {
      bump(capacity.idle_or_broken);
      const auto& record = slot.inspection.record;
      // A slot without a record names no checkout that could conflict, so it counts as fitting.
      if (!record || registry::same_path(record->execution_checkout.string(), checkout))
        capacity.some_free_slot_fits = true;
    }
  }
  // A session without a slot runs outside the pool and uses up an overflow place.
  for (const auto& session : listing.sessions)
    if (!session.slot) bump(capacity.overflow_in_use);
  status.overflow_in_use = capacity.overflow_in_use;
  // The surplus must be set before the two calls below, which subtract it from the created and
  // free slots.
  capacity.surplus =
      capped(surplus_slots(listing.slots, located.settings.configured_pool, located.execution_checkout).size());
  status.admits = admits_of(capacity);
  status.admitted = admitted_of(capacity);

  for (const auto& slot : listing.slots) {
    SlotStatus s;
    s.number = slot.number;
    s.path = slot.directory;
    s.state = slot.inspection.condition;
    if (const auto& record = slot.inspection.record) {
      s.execution_checkout = record->execution_checkout;
      s.last_maintained = record->last_maintained;
      s.last_outcome = record->last_outcome;
    }
    status.slots.push_back(std::move(s));
  }
  return status;
}

}  // namespace korvel::pool
