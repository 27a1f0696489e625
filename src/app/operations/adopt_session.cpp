#include "app/handler_context.hpp"
#include "workspace/adopt.hpp"

namespace korvel::app {

Result<SessionAnswer> ProgramOperations::adopt_session(const std::string& token) const {
  KORVEL_TRY_ASSIGN(workspace::AdoptedSession adopted, workspace::adopt_session(token, false));
  const workspace::Record& r = adopted.record;
  return SessionAnswer{r.token, r.worktree, r.branch, r.base, {}};
}

}  // namespace korvel::app
