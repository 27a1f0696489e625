#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult pool_declaration(const cli::Path&, bool) { return not_built("korvel pool declaration"); }

}  // namespace korvel::app
