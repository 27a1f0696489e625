#include "app/handler_context.hpp"
#include "git/refs.hpp"
#include "git/scans.hpp"
#include "status/branch_records.hpp"
#include "status/streams.hpp"
#include "workspace/preserve_work.hpp"
#include "workspace/session_base_state.hpp"
#include "workspace/session_store.hpp"

namespace korvel::app {

Result<SessionView> ProgramOperations::session_state(const std::string& token) const {
  KORVEL_TRY_ASSIGN(workspace::Record record, workspace::read_session_record(token));
  KORVEL_TRY_ASSIGN(trailers::TrailerKeys keys, workspace::trailer_keys_from_rules());
  const std::string ref = "refs/heads/" + record.branch;
  const std::filesystem::path& repository =
      git::ref_exists(record.clone, ref) ? record.clone : record.execution_checkout;

  SessionView view;
  view.session = SessionAnswer{record.token, record.worktree, record.branch, record.base, {}};
  view.identity = record.identity;
  view.retried_by = record.retried_by;
  view.state = record.state == workspace::SessionState::Open ? SessionState::Open : SessionState::Closed;
  // A branch that is gone everywhere may have been retired after it landed: then its base is not
  // read at all. An unreadable journal counts as no retirement.
  if (!git::ref_exists(repository, ref)) {
    std::vector<std::string> dropped;
    auto listing = status::read_event_streams(dropped);
    if (listing.ok() && status::branch_retirement_records(listing->summaries, record.identity, record.branch)) {
      view.carries_incomplete_step = false;
      return view;
    }
  }
  KORVEL_TRY_ASSIGN(std::string base, workspace::session_base_state(record));
  const std::string compare = git::remote_tracking_ref(repository, base);
  KORVEL_TRY_ASSIGN(view.carries_incomplete_step,
                    git::range_has_incomplete_step(git::RepoPair(repository), compare, git::branch_ref(record.branch),
                                                   keys.incomplete_step_line));
  return view;
}

}  // namespace korvel::app
