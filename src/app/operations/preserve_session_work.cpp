#include "app/handler_context.hpp"
#include "stream/stream.hpp"
#include "workspace/preserve_work.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {

// Both reads come first, so a token that names no readable session writes nothing.
Result<PreservedWork> ProgramOperations::preserve_session_work(const std::string& token, bool incomplete) const {
  KORVEL_TRY_ASSIGN(workspace::Record record, workspace::read_session_record(token));
  KORVEL_TRY_ASSIGN(stream::EventStream stream, stream::open(token));
  return workspace::preserve_session_work(record, stream, incomplete);
}

}  // namespace korvel::app
