#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult change_ready(const cli::ChangeReadyArgs&, const CommandContext&) { return not_built("korvel change ready"); }

}  // namespace korvel::app
