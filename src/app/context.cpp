/*
 * The publishing and recoverable-report operations defined here fail before doing any work: their
 * parameters are unnamed, so no argument, hook or host factory is touched, and the caller gets an
 * error Result instead of an outcome. Opening a host is the exception: the slug goes straight on
 * to github_host.
 */
#include "app/context.hpp"

#include "host/github_host.hpp"

namespace korvel::app {

// Every operation answers not-implemented until the subsystem it drives is built.
// The session operations live in app/operations/<name>.cpp.

Result<PublicationOutcome> ProgramOperations::publish(const PublicationRequest&, const PublicationOptions&,
                                                      const HostFactory&) const {
  return Error::NotImplemented("publishing a session");
}
Result<PublicationOutcome> ProgramOperations::publish_with_hook(const PublicationRequest&, const PublicationOptions&,
                                                                const HostFactory&, const PublishHook&) const {
  // The text is the same as for publish, so the message does not tell the two entry points apart.
  // The hook is not called.
  return Error::NotImplemented("publishing a session");
}
Result<RecoverableReport> ProgramOperations::recoverable(std::optional<std::string>) const {
  return Error::NotImplemented("the recoverable report");
}
Result<RecoverableReport> ProgramOperations::recoverable_all(std::optional<std::string>) const {
  return Error::NotImplemented("the recoverable report");
}
Result<RecoverableReport> ProgramOperations::recoverable_for(std::optional<std::string>,
                                                             const RecoverableSelection&) const {
  return Error::NotImplemented("the recoverable report");
}
Result<RecoverableReport> ProgramOperations::recoverable_for_all(std::optional<std::string>,
                                                                 const RecoverableSelection&) const {
  return Error::NotImplemented("the recoverable report");
}

Result<std::unique_ptr<RemoteHost>> ProgramHostFactory::open_host(const std::string& slug) const {
  return github_host::open_host(slug);
}

}  // namespace korvel::app
