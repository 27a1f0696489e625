// `korvel export`: one directory of a private branch as one neutral commit on a new local
// branch of a verified-public checkout.

#include <cstdio>
#include <string>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "boundary/export/export.hpp"
#include "host/github_host.hpp"
#include "records/json.hpp"

namespace korvel::app {

// A failed export returns its error before anything is written, so standard output holds either
// the complete answer or nothing.
HandlerResult export_command(const cli::ExportArgs& args, const CommandContext& context) {
  export_::ExportArgs request{args.from, args.branch, args.directory, args.to, args.target_directory, args.branch_name,
                              {}};
  // The explicit empty scope is tested first and wins over any names given. With neither, the
  // scope stays as the request above initialised it.
  if (args.term_scope.term_scope_empty) request.scope = boundary::TermScope::of({});
  else if (!args.term_scope.term_scope.empty()) request.scope = boundary::TermScope::of(args.term_scope.term_scope);
  KORVEL_TRY_ASSIGN(export_::ExportOutcome outcome,
                    export_::export_directory(request, host::visibility_opener(context.hosts)));
  // Either form is built as one complete line, ending in a line feed, and written in a single
  // flushed call.
  std::string line;
  if (args.json) {
    records::JsonWriter w(records::JsonWriter::Style::Compact);
    w.begin_object();
    w.key("branch"), w.string(outcome.branch);
    w.key("head"), w.string(outcome.head);
    w.end_object();
    line = std::move(w).take() + "\n";
  } else {
    line = "exported: branch " + outcome.branch + " at " + outcome.head + "\n";
  }
  write_out(stdout, line);
  return ExitByte{0};
}

}  // namespace korvel::app
