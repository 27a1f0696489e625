#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult change_comments(const cli::ChangeCommentsArgs&, const CommandContext&) { return not_built("korvel change comments"); }

}  // namespace korvel::app
