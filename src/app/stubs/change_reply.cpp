#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult change_reply(const cli::ChangeReplyArgs&, const CommandContext&) { return not_built("korvel change reply"); }

}  // namespace korvel::app
