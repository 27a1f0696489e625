/*
 * Refreshes a checkout from origin and, separately, decides whether a clone git cannot list is
 * covered by a recorded merge. The second answer needs both a failed object listing and a merge
 * from the lookup, so the default lookup always gives nothing.
 */
#include "workspace/run_clone_upkeep.hpp"

#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "git/verbs.hpp"

namespace korvel::workspace {

namespace fs = std::filesystem;

Result<void> fetch_for_session(const fs::path& execution_checkout, stream::EventStream& stream) {
  if (git::has_origin(execution_checkout)) {
    KORVEL_TRY(git::fetch_origin_locked(execution_checkout));
    records::Value payload = records::Value::object();
    payload.set("remote", records::Value("origin"));
    payload.set("checkout", records::Value(git::path_text(execution_checkout)));
    stream::record_operation_event(stream, stream::EventKind::Fetch, stream::Phase::Development, std::move(payload),
                                   {}, stream::EventOutcome::none());
  }
  // Runs with or without an origin, but a failed fetch returns earlier, before the event and this
  // pin.
  return git::pin_object_retention(execution_checkout);
}

LatestRecordedMerge no_recorded_merges() {
  return [](const Record&) -> std::optional<std::string> { return std::nullopt; };
}

std::optional<UnreadableClone> unreadable_run_clone(const Record& record, const LatestRecordedMerge& latest_merge) {
  std::string failure;
  auto run = git::list_all_objects(record.clone);
  if (!run.ok()) failure = run.error().fmt();
  else if (run->code != 0) failure = git::failure_detail(*run);
  else return std::nullopt;
  // Calling an empty std::function would throw, so an empty lookup counts as no known merge.
  if (!latest_merge) return std::nullopt;
  auto merge = latest_merge(record);
  if (!merge) return std::nullopt;
  return UnreadableClone{*merge, failure};
}

}  // namespace korvel::workspace
