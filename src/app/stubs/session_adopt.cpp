#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult session_adopt(const std::string&, const Operations&) { return not_built("korvel session adopt"); }

}  // namespace korvel::app
