#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult change_retarget(const cli::ChangeRetargetArgs&, const CommandContext&) { return not_built("korvel change retarget"); }

}  // namespace korvel::app
