#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult change_standings(const cli::ChangeStandingsArgs&, const CommandContext&) { return not_built("korvel change standings"); }

}  // namespace korvel::app
