#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult pool_prune(const cli::PoolPruneArgs&) { return not_built("korvel pool prune"); }

}  // namespace korvel::app
