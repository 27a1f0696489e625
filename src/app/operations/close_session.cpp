#include "app/context.hpp"
#include "status/journal_services.hpp"
#include "workspace/close.hpp"

namespace korvel::app {

Result<SessionAnswer> ProgramOperations::close_session(const std::string& token) const {
  KORVEL_TRY_ASSIGN(workspace::Record closed, workspace::close_session(token, status::close_steps()));
  return SessionAnswer{closed.token, closed.worktree, closed.branch, closed.base, std::nullopt};
}

}  // namespace korvel::app
