#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult rules_apply(const cli::RulesApplyArgs&) { return not_built("korvel rules apply"); }

}  // namespace korvel::app
