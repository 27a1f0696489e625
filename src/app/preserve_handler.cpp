// `korvel preserve`: an unpublished branch put on its origin, and one line saying what happened.

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "git/runner.hpp"
#include "preserve/preserve.hpp"
#include "text/quote.hpp"

namespace korvel::app {

HandlerResult preserve(const cli::PreserveArgs& args) {
  // Starts from the widest default, all_private, which stays in force unless one of the two
  // options below replaces it.
  preserve::PreserveArgs request{args.repo, args.branch, boundary::TermScope::all_private()};
  // The explicit empty choice is tested first because an empty list alone can't be told from an
  // option not given. The flag yields a scope of no terms, a list of two terms yields those two,
  // and neither keeps the default.
  if (args.term_scope.term_scope_empty)
    request.term_scope = boundary::TermScope::of({});
  else if (!args.term_scope.term_scope.empty())
    request.term_scope = boundary::TermScope::of(args.term_scope.term_scope);
  KORVEL_TRY_ASSIGN(preserve::PreserveRecord r, preserve::preserve_branch(request));
  const std::string branch = text::quoted(r.branch);
  const std::string remote = r.remote.value_or("unrecorded");
  const std::string commit = r.commit.value_or("unrecorded");
  const std::string location = git::path_text(r.checkout);
  std::string line;
  // Every outcome sets its line and ends with exit 0, NoRemote included. A script that must know
  // whether the commit left this host has to read the line, not the exit code.
  switch (r.outcome) {
    case preserve::PreserveOutcome::Pushed:
      line = fmt::format(
          "preserved: branch {} of {} is on {} at {}, pushed from {}. Nothing was published — no change request, no "
          "merge path, no base touched — so it still needs the verb `korvel recoverable` names to land it",
          branch, r.identity, remote, commit, location);
      break;
    case preserve::PreserveOutcome::AlreadyOnOrigin:
      line = fmt::format("already on origin: {} carries branch {} of {} at {}, so nothing was pushed", remote, branch,
                         r.identity, commit);
      break;
    case preserve::PreserveOutcome::NoRemote:
      line = fmt::format(
          "no remote: {} holds branch {} of {} at {} and has no `origin` to push it to, so nothing was attempted and "
          "nothing outside this host carries that commit",
          location, branch, r.identity, commit);
      break;
  }
  line += "\n";
  write_out(stdout, line);
  return ExitByte{0};
}

}  // namespace korvel::app
