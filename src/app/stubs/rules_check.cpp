#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult rules_check(const cli::RulesCheckArgs&) { return not_built("korvel rules check"); }

}  // namespace korvel::app
