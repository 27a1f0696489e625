/*
 * Closes one session through the operations and prints its token; the close is noted as done
 * before the output line is written.
 */
#include <fmt/format.h>

#include <cstdio>

#include "app/frame.hpp"
#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult session_close(const std::string& token, const Operations& operations) {
  KORVEL_TRY_ASSIGN(SessionAnswer closed, operations.close_session(token));
  note_done(fmt::format("the session {} was closed all the same", closed.token));
  const std::string line = fmt::format("{} closed\n", closed.token);
  write_out(stdout, line);
  return ExitByte{0};
}

}  // namespace korvel::app
