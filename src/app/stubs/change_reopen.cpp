#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult change_reopen(const cli::ChangeReopenArgs&, const CommandContext&) { return not_built("korvel change reopen"); }

}  // namespace korvel::app
