#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult export_command(const cli::ExportArgs&, const CommandContext&) { return not_built("korvel export"); }

}  // namespace korvel::app
