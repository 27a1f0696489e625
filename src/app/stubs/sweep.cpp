#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult sweep(const cli::SweepArgs&) { return not_built("korvel sweep"); }

}  // namespace korvel::app
