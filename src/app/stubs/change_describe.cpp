#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult change_describe(const cli::ChangeDescribeArgs&, const CommandContext&) { return not_built("korvel change describe"); }

}  // namespace korvel::app
