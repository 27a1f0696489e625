#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult release_latest(const cli::ReleaseLatestArgs&) { return not_built("korvel release latest"); }

}  // namespace korvel::app
