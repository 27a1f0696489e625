#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult artifact_cat(const std::string&) { return not_built("korvel artifact cat"); }

}  // namespace korvel::app
