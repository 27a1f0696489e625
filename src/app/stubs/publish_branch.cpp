#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult publish_branch(const cli::PublishBranchArgs&, const CommandContext&) { return not_built("korvel publish-branch"); }

}  // namespace korvel::app
