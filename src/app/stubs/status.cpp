#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult status(const cli::StatusArgs&, const CommandContext&) { return not_built("korvel status"); }

}  // namespace korvel::app
