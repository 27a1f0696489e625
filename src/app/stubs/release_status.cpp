#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult release_status(const cli::ReleaseStatusArgs&, const HostFactory&) { return not_built("korvel release status"); }

}  // namespace korvel::app
