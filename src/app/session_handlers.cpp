// `session open` and `session adopt`: hand the work to the operations and print the session
// answer as one compact JSON line.

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "labels/labels.hpp"
#include "registry/store.hpp"

namespace korvel::app {

namespace {

Result<void> print_answer(const SessionAnswer& answer, std::string_view done) {
  note_done(fmt::format("the session was {} all the same: its token is {}, its worktree {}, its branch {}", done,
                        answer.token, answer.worktree.string(), answer.branch));
  auto json = session_answer_json(answer);
  if (!json) return json_result_error(json.error());
  write_out(stdout, *json + "\n");
  return {};
}

}  // namespace

HandlerResult session_open(const cli::SessionOpenArgs& args, const Operations& operations) {
  // A registry this build cannot read fails the command before anything else is asked.
  KORVEL_TRY(registry::load());
  KORVEL_TRY(labels::parse_labels(args.label));
  KORVEL_TRY_ASSIGN(SessionAnswer answer, operations.open_session(args));
  KORVEL_TRY(print_answer(answer, "opened"));
  return ExitByte{0};
}

HandlerResult session_adopt(const std::string& token, const Operations& operations) {
  KORVEL_TRY_ASSIGN(SessionAnswer answer, operations.adopt_session(token));
  KORVEL_TRY(print_answer(answer, "adopted"));
  // The answer stands even when the state cannot be read afterwards.
  KORVEL_TRY_ASSIGN(SessionView view, operations.session_state(token));
  if (view.carries_incomplete_step)
    write_out(stderr,
              "korvel: this branch carries incomplete-step provenance, so it must pass its merge path through `korvel "
              "recover` before it may be published.\n");
  return ExitByte{0};
}

}  // namespace korvel::app
