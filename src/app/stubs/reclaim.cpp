#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult reclaim(const cli::ReclaimArgs&, const CommandContext&) { return not_built("korvel reclaim"); }

}  // namespace korvel::app
