#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult recover(const cli::RecoverArgs&, const CommandContext&) { return not_built("korvel recover"); }

}  // namespace korvel::app
