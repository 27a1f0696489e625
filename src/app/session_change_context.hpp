#pragma once
// A session's own change request: the context built from the session's state (its identity's
// remote host and the base its change request targets) and the question of which change
// request its branch has open on the host.

#include <memory>
#include <optional>
#include <string>

#include "app/handler_context.hpp"
#include "error/error.hpp"
#include "host/remote_host.hpp"

namespace korvel::app {

struct SessionChangeContext {
  SessionView state;
  std::string base;
  std::string token;
  std::unique_ptr<RemoteHost> host;
};

// The repository slug "owner/name" of a GitHub identity; another host is not implemented, and
// anything else is not a hosted repository.
Result<std::string> remote_host_slug(const std::string& identity);

Result<SessionChangeContext> session_change_context(const CommandContext& context, const std::string& token);
// The first change request the host lists from the session's branch into its base.
Result<host::ChangeRequest> session_open_change_request(const SessionChangeContext& context);

// Whether the identity's rules land its work locally, where no change request is ever opened; an
// unreadable registry or rules file says no.
bool lands_locally(const std::string& identity);

}  // namespace korvel::app
