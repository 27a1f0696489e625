#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult publish(const cli::PublishArgs&, const CommandContext&) { return not_built("korvel publish"); }

}  // namespace korvel::app
