#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult recoverable(const cli::RecoverableArgs&, const Operations&) { return not_built("korvel recoverable"); }

}  // namespace korvel::app
