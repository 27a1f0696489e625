#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult stack_base(const cli::StackBaseArgs&, const CommandContext&) { return not_built("korvel stack-base"); }

}  // namespace korvel::app
