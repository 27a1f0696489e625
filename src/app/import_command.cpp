// `korvel import`: a branch made reachable in a registered checkout, by references only.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "boundary/import/import.hpp"
#include "utf8/utf8.hpp"

namespace korvel::app {

HandlerResult import_command(const cli::ImportArgs& args) {
  import_::ImportArgs request{args.branch, args.repo, args.from, args.as};
  KORVEL_TRY_ASSIGN(import_::ImportReport report, import_::run_import(request));
  std::string line = fmt::format("{} {} in {} from {}, at {}\n", import_::outcome_word(report.outcome),
                                 report.local_name, utf8::lossy(report.checkout.native()),
                                 import_::source_label(report.source), report.commit);
  write_out(stdout, line);
  return ExitByte{0};
}

}  // namespace korvel::app
