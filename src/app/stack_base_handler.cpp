/*
 * Runs one stack base assembly and reports how it ended, as compact JSON or as one sentence. A
 * conflict is an outcome here, not an error: it is printed on stdout like the others but answered
 * with exit 3 instead of 0. Only the prose form adds a hint on stderr naming the worktree to
 * resolve it in.
 */
#include <fmt/format.h>

#include <cstdio>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "labels/labels.hpp"
#include "stack_base/stack_base.hpp"
#include "status/journal_services.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"

namespace korvel::app {

namespace {

records::JsonResult<std::string> outcome_json(const stack_base::StackBaseOutcome& o) {
  records::JsonWriter writer(records::JsonWriter::Style::Compact);
  writer.begin_object();
  writer.key("branch");
  writer.string(o.branch);
  writer.key("head");
  writer.string(o.head);
  writer.key("parents");
  writer.begin_array();
  for (const auto& p : o.parents) {
    writer.begin_object();
    writer.key("branch");
    writer.string(p.branch);
    writer.key("head");
    writer.string(p.head);
    writer.end_object();
  }
  writer.end_array();
  writer.key("outcome");
  writer.begin_object();
  writer.key("kind");
  writer.string(std::string(stack_base::outcome_word(o.outcome)));
  // `session` and `conflict` exist only for this kind, so a reader of the JSON has to look at
  // `kind` before expecting them.
  if (o.outcome == stack_base::StackBaseOutcomeKind::Conflicted) {
    writer.key("session");
    writer.string(o.session);
    writer.key("conflict");
    write_conflict_report(writer, ConflictReport{o.conflict.paths, o.conflict.base_commit, o.conflict.branch_tip});
  }
  writer.end_object();
  writer.end_object();
  return std::move(writer).finish();
}

std::string outcome_line(const stack_base::StackBaseOutcome& o, const std::string& root) {
  std::vector<std::string> parents;
  // A parent branch `a` with head `1f2e` is shown as `a@1f2e`.
  for (const auto& p : o.parents) parents.push_back(p.branch + "@" + p.head);
  std::string merging = text::join(parents, ", ");
  std::string name = text::quoted(o.branch);
  switch (o.outcome) {
    case stack_base::StackBaseOutcomeKind::Created:
      return fmt::format("created: stack base {} at {}, cut from {} and merging {}; pushed with no change request", name,
                         o.head, root, merging);
    case stack_base::StackBaseOutcomeKind::Advanced:
      return fmt::format("advanced: stack base {} at {}, carrying {} and {}; pushed forward-only with no change request",
                         name, o.head, root, merging);
    case stack_base::StackBaseOutcomeKind::Unchanged:
      return fmt::format("unchanged: stack base {} at {} already carries {} and {}; nothing was merged or pushed", name,
                         o.head, root, merging);
    // Leaves the switch for the return below it, which therefore describes conflicts only; a new
    // kind needs its own case or it would be reported as one.
    case stack_base::StackBaseOutcomeKind::Conflicted:
      break;
  }
  return fmt::format(
      "conflicted: stack base {} stopped merging {} on {}; session {} holds the merge in progress and nothing was pushed",
      name, o.conflict.base_commit, text::list_at_most_ten(o.conflict.paths), o.session);
}

}  // namespace

HandlerResult stack_base(const cli::StackBaseArgs& args, const CommandContext& context) {
  // A malformed label ends the command here, before the assembly can create or push a branch.
  KORVEL_TRY_ASSIGN(LabelMap labels, labels::parse_labels(args.label));
  stack_base::StackBaseRequest request{args.repo, args.branch, args.root, args.parents, std::move(labels)};
  KORVEL_TRY_ASSIGN(stack_base::StackBaseOutcome outcome,
                    stack_base::assemble_stack_base(context.hosts, request, status::close_steps()));
  const bool conflicted = outcome.outcome == stack_base::StackBaseOutcomeKind::Conflicted;
  const ExitByte exit = conflicted ? 3 : 0;
  if (args.json) {
    auto text = outcome_json(outcome);
    // The assembly has already run, so an error from here means the answer could not be written as
    // JSON, not that nothing was done.
    if (!text.ok()) return json_result_error(text.error());
    out_line(*text);
    return exit;
  }
  out_line(outcome_line(outcome, args.root));
  if (conflicted) {
    // Flushed so that the outcome comes before the hint when stdout and stderr go to the same
    // place.
    std::fflush(stdout);
    // When the session's state cannot be read, the hint is left out and the exit stays 3.
    if (auto view = context.operations.session_state(outcome.session); view.ok())
      write_out(stderr, fmt::format("korvel: resolve the conflict in {}, commit it, and run this command again to merge "
                                    "what is left and push\n",
                                    view->session.worktree.string()));
  }
  return exit;
}

}  // namespace korvel::app
