#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult boundary_check(const cli::BoundaryCheckArgs&) { return not_built("korvel boundary check"); }

}  // namespace korvel::app
