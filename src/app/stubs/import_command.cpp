#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult import_command(const cli::ImportArgs&) { return not_built("korvel import"); }

}  // namespace korvel::app
