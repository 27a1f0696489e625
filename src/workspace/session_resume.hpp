#pragma once
// An open of a branch that exactly one open session already works on resumes that session
// under its own token instead of cutting a new one.

#include "error/error.hpp"
#include "registry/document.hpp"
#include "registry/repository_resolve.hpp"
#include "workspace/adopt.hpp"
#include "workspace/open.hpp"

namespace korvel::workspace {

// Adopts the session, fetches, merges the base as placement would and records a session-opened
// event marked `reused`. Always releases the handed-over run lock. `stack_base` is on only for
// the stack-base verb.
Result<OpenedSession> resume_session(const registry::Registry& registry, const registry::ResolvedRepository& repository,
                                     const SessionOpenArgs& request, SessionToResume session, bool stack_base);

}  // namespace korvel::workspace
