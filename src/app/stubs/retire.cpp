#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult retire(const cli::RetireArgs&, const CommandContext&) { return not_built("korvel retire"); }

}  // namespace korvel::app
