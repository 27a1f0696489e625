#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult register_command(const cli::RegisterArgs&) { return not_built("korvel register"); }

}  // namespace korvel::app
