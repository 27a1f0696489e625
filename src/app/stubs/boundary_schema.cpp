#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult boundary_schema() { return not_built("korvel boundary schema"); }

}  // namespace korvel::app
