// `pool prune`: the slots removed and those kept, with why.

#include <fmt/format.h>

#include "app/handlers.hpp"
#include "app/pool_answers.hpp"
#include "pool/prune.hpp"
#include "shell_words/shell_words.hpp"

namespace korvel::app {

// The prune is finished before any output, so an error from prune_pool returns here with nothing
// printed. The JSON and prose forms report the same three lists and share one exit rule: 1 when
// something is unfinished, else 0. A slot that was merely kept does not change the exit code.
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
    // Each kept slot is a two-element array, number then reason, so slot 3 kept for "busy" becomes
    // [3,"busy"]. Readers depend on that order.
    for (const auto& kept : outcome.kept) {
      w.begin_array();
      w.uint(kept.number);
      w.string(kept.reason);
      w.end_array();
    }
    w.end_array();
    // Unlike the two lists above, which appear even when empty, this key is absent when nothing is
    // unfinished.
    if (!outcome.unfinished.empty()) {
      w.key("unfinished");
      w.begin_array();
      for (const auto& u : outcome.unfinished) {
        w.begin_object();
        w.key("slot");
        if (u.number) w.uint(*u.number);
        else w.null();
        w.key("left");
        w.string(u.left.string());
        w.key("reason");
        w.string(u.reason);
        w.end_object();
      }
      w.end_array();
    }
    w.end_object();
    pool_answers::write_json(std::move(w).take());
    return ExitByte{static_cast<std::uint8_t>(outcome.unfinished.empty() ? 0 : 1)};
  }
  // All three lists must be empty: leftovers of an earlier removal can exist without any slot.
  if (outcome.removed.empty() && outcome.kept.empty() && outcome.unfinished.empty()) pool_answers::write_line("no slots");
  for (std::uint32_t n : outcome.removed) pool_answers::write_line(fmt::format("removed slot {}", n));
  for (const auto& kept : outcome.kept) pool_answers::write_line(fmt::format("kept slot {}: {}", kept.number, kept.reason));
  // What a removal left is out of the pool, already judged free of work: only deleting it is left.
  const std::string again = shell_words::command_line({"korvel", "pool", "prune", args.repo});
  for (const auto& u : outcome.unfinished) {
    // An entry without a number can't name its slot, so it gets the second wording; JSON writes
    // null for it.
    const std::string what = u.number ? fmt::format("slot {} left the pool, but", *u.number)
                                      : std::string("an earlier removal of a slot left");
    pool_answers::write_line(fmt::format(
        "unfinished: {} {} could not all be deleted ({}); clear what stops it, then run `{}` again", what,
        u.left.string(), u.reason, again));
  }
  return ExitByte{static_cast<std::uint8_t>(outcome.unfinished.empty() ? 0 : 1)};
}

}  // namespace korvel::app
