#include "retire/retirement_context.hpp"

#include "policy/rules.hpp"
#include "registry/store.hpp"
#include "status/streams.hpp"
#include "workspace/session_store.hpp"

namespace korvel::retire {

Result<RetirementContext> open_context(std::optional<std::vector<workspace::Record>> session_records) {
  RetirementContext context;
  KORVEL_TRY_ASSIGN(context.registry, registry::load());
  KORVEL_TRY_ASSIGN(auto rules, policy::load_rules(context.registry));
  if (session_records) {
    context.session_records = std::move(*session_records);
  } else {
    KORVEL_TRY_ASSIGN(context.session_records, workspace::list_session_records());
  }
  std::vector<std::string> dropped;
  KORVEL_TRY_ASSIGN(auto listing, status::read_event_streams(dropped));
  context.streams = std::move(listing.summaries);
  context.streams_unlisted = listing.incomplete;
  context.trailer_keys = rules.rules.trailer_prefix ? trailers::TrailerKeys::from_prefix(*rules.rules.trailer_prefix)
                                                    : trailers::TrailerKeys::defaults();
  return context;
}

}  // namespace korvel::retire
