// `pool prune`: the slots removed and those kept, with why.

#include <fmt/format.h>

#include "app/handlers.hpp"
#include "app/pool_answers.hpp"
#include "pool/prune.hpp"

namespace korvel::app {

HandlerResult pool_prune(const cli::PoolPruneArgs& args) {
  KORVEL_TRY_ASSIGN(pool::PruneOutcome outcome, pool::prune_pool(args.repo));
  if (args.json) {
    records::JsonWriter w;
    w.begin_object();
    w.key("removed");
    w.begin_array();
    for (std::uint32_t n : outcome.removed) w.uint(n);
    w.end_array();
    w.key("kept");
    w.begin_array();
    for (const auto& kept : outcome.kept) {
      w.begin_array();
      w.uint(kept.number);
      w.string(kept.reason);
      w.end_array();
    }
    w.end_array();
    w.end_object();
    pool_answers::write_json(std::move(w).take());
    return ExitByte{0};
  }
  if (outcome.removed.empty() && outcome.kept.empty()) pool_answers::write_line("no slots");
  for (std::uint32_t n : outcome.removed) pool_answers::write_line(fmt::format("removed slot {}", n));
  for (const auto& kept : outcome.kept) pool_answers::write_line(fmt::format("kept slot {}: {}", kept.number, kept.reason));
  return ExitByte{0};
}

}  // namespace korvel::app
