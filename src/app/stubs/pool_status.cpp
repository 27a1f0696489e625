#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult pool_status(const cli::PoolStatusArgs&) { return not_built("korvel pool status"); }

}  // namespace korvel::app
