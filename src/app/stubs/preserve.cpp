#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult preserve(const cli::PreserveArgs&) { return not_built("korvel preserve"); }

}  // namespace korvel::app
