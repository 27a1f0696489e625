#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult pool_maintain(const cli::PoolMaintainArgs&) { return not_built("korvel pool maintain"); }

}  // namespace korvel::app
