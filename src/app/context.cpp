#include "app/context.hpp"

namespace korvel::app {

// Every operation answers not-implemented until the subsystem it drives is built.

Result<ResolvedRepository> ProgramOperations::resolve_repository(const std::string&) const {
  return Error::NotImplemented("resolving a repository");
}
Result<SessionAnswer> ProgramOperations::open_session(const cli::SessionOpenArgs&) const {
  return Error::NotImplemented("opening a session");
}
Result<SessionAnswer> ProgramOperations::adopt_session(const std::string&) const {
  return Error::NotImplemented("adopting a session");
}
Result<SessionView> ProgramOperations::session_state(const std::string&) const {
  return Error::NotImplemented("reading a session's state");
}
Result<SessionAnswer> ProgramOperations::close_session(const std::string&) const {
  return Error::NotImplemented("closing a session");
}
Result<PreservedWork> ProgramOperations::preserve_session_work(const std::string&, bool) const {
  return Error::NotImplemented("preserving a session's work");
}
Result<PublicationOutcome> ProgramOperations::publish(const PublicationRequest&, const PublicationOptions&,
                                                      const HostFactory&) const {
  return Error::NotImplemented("publishing a session");
}
Result<PublicationOutcome> ProgramOperations::publish_with_hook(const PublicationRequest&, const PublicationOptions&,
                                                                const HostFactory&, const PublishHook&) const {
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

Result<std::unique_ptr<RemoteHost>> ProgramHostFactory::open_host(const std::string&) const {
  return Error::NotImplemented("the remote host");
}

}  // namespace korvel::app
