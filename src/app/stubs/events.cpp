#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult events(const cli::EventsArgs&, const Operations&) { return not_built("korvel events"); }

}  // namespace korvel::app
