#pragma once
// The open change request's checks, and whether the host holds a request to merge it once its
// checks pass: a merge recorded as queued is queued only while the host holds that request.

#include <optional>
#include <string>

#include "status/host_state.hpp"

namespace korvel::status {

// As read_change_checks; `holds_merge` is set when an open change request was found and the host
// said whether it holds a merge request for it.
ChangeChecks read_change_checks_and_hold(const std::string& identity, const std::string& head, const std::string& base,
                                         const host::HostFactory& hosts, std::optional<bool>& holds_merge);

}  // namespace korvel::status
