#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult supersede(const cli::SupersedeArgs&) { return not_built("korvel supersede"); }

}  // namespace korvel::app
