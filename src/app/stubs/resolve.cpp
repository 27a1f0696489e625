#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult resolve(const std::string&, const CommandContext&) { return not_built("korvel resolve"); }

}  // namespace korvel::app
