#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult repos(bool, const CommandContext&) { return not_built("korvel repos"); }

}  // namespace korvel::app
