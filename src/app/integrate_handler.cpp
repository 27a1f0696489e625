#include <fmt/format.h>

#include <cstdio>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "git/read_cache.hpp"
#include "integrate/integrate.hpp"
#include "publish/train_outcome.hpp"

namespace korvel::app {

HandlerResult integrate(const cli::IntegrateArgs& args) {
  integrate::IntegrateRequest request;
  request.branches = args.branches;
  request.push = args.push;
  if (args.term_scope.term_scope_empty)
    request.term_scope = boundary::TermScope::of({});
  else if (!args.term_scope.term_scope.empty())
    request.term_scope = boundary::TermScope::of(args.term_scope.term_scope);
  // One read scope for the whole train, as for a publication: each question is asked once, and the
  // scope forgets what it knows around every write.
  git::NativeScope scope;
  KORVEL_TRY_ASSIGN(integrate::TrainResult train, integrate::integrate_train(request));
  std::string out = fmt::format("Integration train for {}:\n", train.base);
  for (const auto& m : train.members) out += fmt::format("  {}: {}\n", m.branch, publish::train_outcome_text(m.outcome));
  out += fmt::format("Base advanced: {}\n", train.landing == integrate::TrainLanding::Unchanged ? "no" : "yes");
  out += fmt::format("Pushed: {}\n", train.landing == integrate::TrainLanding::Pushed ? "yes" : "no");
  if (train.stranded) out += *train.stranded + "\n";
  if (train.left_behind) out += *train.left_behind + "\n";
  write_out(stdout, out);
  return ExitByte{0};
}

}  // namespace korvel::app
