#include <fmt/format.h>

#include <cstdio>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "sync/sync.hpp"

namespace korvel::app {

HandlerResult sync(const cli::SyncArgs& args) {
  KORVEL_TRY_ASSIGN(sync::SyncOutcome outcome, sync::sync_checkout(args.branch));
  std::string line;
  if (outcome.after != outcome.origin) {
    // A fast-forward that moved nothing because the branch carries commits its origin lacks.
    line = fmt::format("{}: {} is ahead of origin/{}: {} at {}, origin/{} at {}, in {}\n", outcome.identity,
                       outcome.branch, outcome.branch, outcome.branch, outcome.after, outcome.branch, outcome.origin,
                       outcome.checkout);
  } else {
    const char* verb = outcome.before == outcome.after ? "was already level with" : "fast-forwarded to";
    line = fmt::format("{}: {} {} origin/{} at {}, in {}\n", outcome.identity, outcome.branch, verb, outcome.branch,
                       outcome.after, outcome.checkout);
  }
  write_out(stdout, line);
  return ExitByte{0};
}

}  // namespace korvel::app
