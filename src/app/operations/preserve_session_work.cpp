#include "app/context.hpp"

namespace korvel::app {

// Answers not-implemented until its subsystem is built; replace this file's body then.
Result<PreservedWork> ProgramOperations::preserve_session_work(const std::string&, bool) const {
  return Error::NotImplemented("preserving a session's work");
}

}  // namespace korvel::app
