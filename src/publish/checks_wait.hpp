#pragma once
// How long publishing waits for a change request's required checks: the rules' checks wait,
// unless KORVEL_CHECKS_TIMEOUT_SECONDS overrides it. The policy module carries the one
// implementation, so that `rules check`, `repos`, `register` and `resolve` report the wait a
// publication uses; publishing reaches it under its own name.

#include "policy/apply.hpp"

namespace korvel::publish {

using policy::PublicationSettings;
// The policy with the checks wait in force and its source; the override's refusal otherwise.
using policy::effective_checks_wait;

}  // namespace korvel::publish
