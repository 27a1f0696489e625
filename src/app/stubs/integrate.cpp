#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult integrate(const cli::IntegrateArgs&) { return not_built("korvel integrate"); }

}  // namespace korvel::app
