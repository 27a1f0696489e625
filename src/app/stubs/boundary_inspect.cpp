#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult boundary_inspect(const cli::Path&, const HostFactory&) { return not_built("korvel boundary inspect"); }

}  // namespace korvel::app
