// `rules check` and `rules apply`.

#include <cstdio>
#include <string>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "policy/apply.hpp"

namespace korvel::app {

HandlerResult rules_check(const cli::RulesCheckArgs& args) {
  KORVEL_TRY_ASSIGN(policy::RulesCheckAnswer answer, policy::rules_check_core(args.repo));
  for (const std::string& line : policy::rules_check_report(args.repo, answer)) write_out(stdout, line + "\n");
  return ExitByte{0};
}

HandlerResult rules_apply(const cli::RulesApplyArgs& args) {
  policy::RulesApplyArgs request{std::filesystem::path(args.base), {}, args.dry_run};
  for (const auto& o : args.overlay) request.overlay.emplace_back(o);
  KORVEL_TRY_ASSIGN(policy::ApplyOutcome outcome, policy::apply_rules(request));
  if (outcome.installed) {
    note_done("the rules were installed all the same, at " + outcome.target.string());
    write_out(stdout, "installed: the rules composed from " + std::to_string(args.overlay.size() + 1) +
                          " file(s) are at " + outcome.target.string() + "\n");
  } else {
    write_out(stdout, outcome.content);
    write_out(stderr, "korvel: dry run: nothing was installed at " + outcome.target.string() + "\n");
  }
  return ExitByte{0};
}

}  // namespace korvel::app
