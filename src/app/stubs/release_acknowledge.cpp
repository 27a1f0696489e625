#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult release_acknowledge(const cli::ReleaseAcknowledgeArgs&) { return not_built("korvel release acknowledge"); }

}  // namespace korvel::app
