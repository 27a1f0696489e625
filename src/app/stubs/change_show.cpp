#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult change_show(const cli::ChangeShowArgs&, const CommandContext&) { return not_built("korvel change show"); }

}  // namespace korvel::app
