#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult release_declaration(const cli::ReleaseDeclarationArgs&) { return not_built("korvel release declaration"); }

}  // namespace korvel::app
