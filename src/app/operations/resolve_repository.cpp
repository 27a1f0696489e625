#include "app/handler_context.hpp"
#include "registry/store.hpp"

namespace korvel::app {

Result<ResolvedRepository> ProgramOperations::resolve_repository(const std::string& repository) const {
  KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
  return registry::resolve_repository(reg, repository);
}

}  // namespace korvel::app
