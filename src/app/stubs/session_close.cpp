#include "app/handlers.hpp"

namespace korvel::app {

HandlerResult session_close(const std::string&, const Operations&) { return not_built("korvel session close"); }

}  // namespace korvel::app
