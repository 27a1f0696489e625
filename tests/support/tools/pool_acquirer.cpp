// A child for the pool tests: one session open's share of the pool. Acquires a place in the pool
// of IDENTITY under FAMILY for CHECKOUT, holds the pool lock for HOLD_MS (as an open does while
// it makes the clone), stores an open session record for the place, then lets the lock go.
//   pool_acquirer IDENTITY FAMILY CHECKOUT POOL OVERFLOW HOLD_MS      (OVERFLOW: a count or "unlimited")
// Prints "slot N" or "overflow"; a refusal exits with its kind's code and its text on stderr.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ids/ids.hpp"
#include "pool/acquire.hpp"
#include "workspace/liveness.hpp"
#include "workspace/session_store.hpp"

namespace pool = korvel::pool;
namespace ws = korvel::workspace;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: pool_acquirer IDENTITY FAMILY CHECKOUT POOL OVERFLOW HOLD_MS\n");
    return 64;
  }
  ::alarm(60);  // never outlive a stuck test
  ws::SlotRequest request;
  request.identity = argv[1];
  request.family_dir = argv[2];
  request.execution_checkout = argv[3];
  request.settings.pool = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
  request.settings.configured_pool = request.settings.pool;
  request.settings.pool_source = "the test";
  const std::string overflow = argv[5];
  if (overflow == "unlimited") request.settings.overflow = korvel::workspaces::Unlimited{};
  else request.settings.overflow = static_cast<std::uint32_t>(std::strtoul(overflow.c_str(), nullptr, 10));
  request.settings.overflow_source = "the test";
  request.settings.wants_pool = true;

  auto admission = pool::acquire_slot(request);
  if (!admission) {
    std::fprintf(stderr, "%s\n", admission.error().fmt().c_str());
    return admission.error().exit_code();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(argv[6], nullptr, 10)));

  ws::Record record;
  record.token = korvel::ids::new_session_token();
  record.identity = request.identity;
  record.alias = "tool";
  record.branch = "korvel/" + record.token;
  record.base = "main";
  record.run_root = admission->slot ? admission->slot->directory : request.family_dir / "runs" / record.token;
  record.worktree = record.run_root / "worktree";
  record.clone = record.run_root / "clone";
  if (admission->slot) record.slot = admission->slot->number;
  record.execution_checkout = request.execution_checkout;
  record.publication_checkout = request.execution_checkout;
  record.owner_pid = ws::current_owner_pid();
  record.owner_started = ws::current_owner_started();
  if (auto stored = ws::create_session_record(record); !stored) {
    std::fprintf(stderr, "%s\n", stored.error().fmt().c_str());
    return 1;
  }
  if (admission->slot) std::printf("slot %u\n", admission->slot->number);
  else std::printf("overflow\n");
  return 0;
}
