#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult release_discover(const cli::ReleaseDiscoverArgs&) { return not_built("korvel release discover"); }

}  // namespace korvel::app
