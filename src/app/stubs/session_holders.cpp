#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult session_holders(const cli::SessionHoldersArgs&) { return not_built("korvel session holders"); }

}  // namespace korvel::app
