#include "app/context.hpp"

namespace korvel::app {

// Answers not-implemented until its subsystem is built; replace this file's body then.
Result<SessionAnswer> ProgramOperations::open_session(const cli::SessionOpenArgs&) const {
  return Error::NotImplemented("opening a session");
}

}  // namespace korvel::app
