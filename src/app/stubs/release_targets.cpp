#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult release_targets(const cli::ReleaseTargetsArgs&) { return not_built("korvel release targets"); }

}  // namespace korvel::app
