/*
 * Carries out publishing and the recoverable reports by preparing their inputs and handing them to
 * the publish and vcs code. Plain publishing is publishing with a built-in hook, and the four
 * report operations share run_report, differing only in the all flag and in whether the caller's
 * selection is used.
 */
#include "app/handler_context.hpp"
#include "app/publication_stages.hpp"
#include "publish/session_publication.hpp"
#include "retire/recoverable_evidence.hpp"

#include "host/github_host.hpp"
#include "git/read_cache.hpp"

namespace korvel::app {

// The session operations live in app/operations/<name>.cpp.

Result<PublicationOutcome> ProgramOperations::publish(const std::string& token, const PublicationOptions& options,
                                                      const HostFactory& hosts) const {
  // One hook object serves all calls. The qualified call below stays in this class even if a
  // derived class overrides publish_with_hook.
  static const BuiltinPublishHook never;
  return ProgramOperations::publish_with_hook(token, options, hosts, never);
}
Result<PublicationOutcome> ProgramOperations::publish_with_hook(const std::string& token,
                                                                const PublicationOptions& options,
                                                                const HostFactory& hosts, const PublishHook& hook) const {
  // One read scope for the whole publication, as for a session open.
  git::NativeScope scope;
  // The caller's options are const, so a copy takes the program's stages. The scope above lives
  // until publish_session has returned.
  PublicationOptions given = options;
  given.stages = with_program_stages(std::move(given.stages));
  return publish::publish_session(token, given, hosts, hook);
}
namespace {
// Copies the selection into a query field by field, so a new selection field has no effect until
// it is copied here too.
Result<RecoverableReport> run_report(const std::optional<std::string>& repository, bool all,
                                     const RecoverableSelection& selection) {
  vcs::RecoverableQuery query;
  query.sessions = selection.sessions;
  for (const auto& [k, v] : selection.labels) query.labels.emplace(k, v);
  query.detail = selection.detail;
  // A local object, so it lasts only until the report has been made.
  const retire::RecoverableEvidence evidence;
  KORVEL_TRY_ASSIGN(auto entries, vcs::recoverable_report(repository, all, query, evidence));
  return RecoverableReport{std::move(entries)};
}
}  // namespace

Result<RecoverableReport> ProgramOperations::recoverable(std::optional<std::string> repository) const {
  // The empty selection names no sessions and no labels.
  return run_report(repository, false, {});
}
Result<RecoverableReport> ProgramOperations::recoverable_all(std::optional<std::string> repository) const {
  return run_report(repository, true, {});
}
Result<RecoverableReport> ProgramOperations::recoverable_for(std::optional<std::string> repository,
                                                             const RecoverableSelection& selection) const {
  return run_report(repository, false, selection);
}
Result<RecoverableReport> ProgramOperations::recoverable_for_all(std::optional<std::string> repository,
                                                                 const RecoverableSelection& selection) const {
  return run_report(repository, true, selection);
}

Result<std::unique_ptr<RemoteHost>> ProgramHostFactory::open_host(const std::string& slug) const {
  return host::open_host(slug);
}

}  // namespace korvel::app
