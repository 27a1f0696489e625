#include "app/context.hpp"

namespace korvel::app {

// Answers not-implemented until its subsystem is built; replace this file's body then.
Result<SessionAnswer> ProgramOperations::close_session(const std::string&) const {
  return Error::NotImplemented("closing a session");
}

}  // namespace korvel::app
