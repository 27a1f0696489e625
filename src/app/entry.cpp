#include "app/entry.hpp"

#include <csignal>
#include <string>
#include <vector>

#include "app/dispatch.hpp"
#include "cli/grammar.hpp"
#include "platform/standard_output.hpp"
#include "platform/system.hpp"
#include "publish/session_publication.hpp"
#include "release/work_status_source.hpp"
#include "status/release_work_status.hpp"
#include "workspace/session_base_state.hpp"

namespace korvel::app {

int run_main(int argc, char** argv) {
  // A closed standard output gives a write error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  platform::watch_standard_output();
  platform::keep_freed_memory();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::variant<cli::Cli, cli::CliError> parsed = cli::parse_command_line(args);
  if (auto* e = std::get_if<cli::CliError>(&parsed)) {
    // Help, version and refusals are rendered against a freshly built definition.
    return deliver_answer(static_cast<ExitByte>(cli::report(cli::build_root(), *e)));
  }
  // Below publishing, the session's base is asked through a seam; publishing gives the answer.
  const workspace::SessionBaseStateOverride session_base([](const workspace::Record& record) -> Result<std::string> {
    KORVEL_TRY_ASSIGN(publish::ChangeBase base, publish::session_base_state(record));
    return base.base_name();
  });
  // Below status, the release verbs ask about a piece of work through a seam; status answers.
  static const status::AssembledWorkStatus assembled;
  release::set_program_work_status_source(&assembled);
  const ProgramOperations operations;
  const ProgramHostFactory hosts;
  const CommandContext context{operations, hosts};
  return deliver_answer(dispatch_command(std::get<cli::Cli>(parsed).command, context));
}

}  // namespace korvel::app
