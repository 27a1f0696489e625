// `korvel retire` and `korvel reclaim`: one branch retired everywhere this host and its origin
// hold it, as far as the command's mode lets the judgement be carried out.

#include "app/retire_handlers.hpp"

#include <cstdio>
#include <string>

#include "app/frame.hpp"
#include "retire/report_json.hpp"
#include "retire/retire_command.hpp"
#include "retire/retire_report.hpp"

namespace korvel::app {

namespace {

ExitByte exit_byte_of(retire::RetirementOutcome outcome) {
  switch (outcome) {
    case retire::RetirementOutcome::Kept:
      return 4;
    case retire::RetirementOutcome::Incomplete:
      return 1;
    default:
      return 0;
  }
}

bool changed_anything(const retire::RetirementReport& r) {
  return r.outcome != retire::RetirementOutcome::WouldRetire &&
         (!r.deleted.empty() || !r.slots_returned.empty() || !r.run_roots_removed.empty() ||
          !r.sessions_closed.empty());
}

HandlerResult retire_with(const cli::RetireArgs& args, retire::RetirementMode mode, std::string_view command,
                          const CommandContext& context) {
  retire::RetireRequest request{args.branch, args.repo, args.dry_run, mode};
  KORVEL_TRY_ASSIGN(retire::RetirementReport report, retire::retire_command(request, context.hosts));
  return print_retirement(args.json, report, command);
}

}  // namespace

HandlerResult print_retirement(bool json, const retire::RetirementReport& report, std::string_view command) {
  const ExitByte byte = exit_byte_of(report.outcome);
  if (json) {
    auto text = retire::retirement_report_json(report);
    if (!text) {
      // What was deleted must not go unreported because its answer could not be written.
      if (changed_anything(report))
        for (const auto& line : retire::report_retirement(report, command))
          std::fprintf(stderr, "%s\n", line.c_str());
      return json_result_error(text.error());
    }
    out_line(*text);
    return byte;
  }
  for (const auto& line : retire::report_retirement(report, command)) out_line(line);
  return byte;
}

HandlerResult retire(const cli::RetireArgs& args, const CommandContext& context) {
  return retire_with(args, retire::RetirementMode::Retire, "retire", context);
}

HandlerResult reclaim(const cli::ReclaimArgs& args, const CommandContext& context) {
  return args.discard ? retire_with(args.retire, retire::RetirementMode::Discard, "reclaim --discard", context)
                      : retire_with(args.retire, retire::RetirementMode::Reclaim, "reclaim", context);
}

}  // namespace korvel::app
