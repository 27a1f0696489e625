#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult session_open(const cli::SessionOpenArgs&, const Operations&) { return not_built("korvel session open"); }

}  // namespace korvel::app
