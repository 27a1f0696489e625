#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult retire_finished(const cli::RetireFinishedArgs&, const HostFactory&) { return not_built("korvel retire-finished"); }

}  // namespace korvel::app
