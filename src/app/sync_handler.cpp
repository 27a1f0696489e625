#include <fmt/format.h>

#include <cstdio>

#include "app/handlers.hpp"
#include "sync/sync.hpp"

namespace korvel::app {

HandlerResult sync(const cli::SyncArgs& args) {
  KORVEL_TRY_ASSIGN(sync::SyncOutcome outcome, sync::sync_checkout(args.branch));
  const char* verb = outcome.before == outcome.after ? "was already level with" : "fast-forwarded to";
  std::fputs(fmt::format("{}: {} {} origin/{} at {}, in {}\n", outcome.identity, outcome.branch, verb, outcome.branch,
                         outcome.after, outcome.checkout)
                 .c_str(),
             stdout);
  return ExitByte{0};
}

}  // namespace korvel::app
