#include "app/context.hpp"

namespace korvel::app {

// Answers not-implemented until its subsystem is built; replace this file's body then.
Result<SessionView> ProgramOperations::session_state(const std::string&) const {
  return Error::NotImplemented("reading a session's state");
}

}  // namespace korvel::app
