#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult sync(const cli::SyncArgs&) { return not_built("korvel sync"); }

}  // namespace korvel::app
