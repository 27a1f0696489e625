#pragma once
// Which required checks apply to a change request right now: the repository's declaration is
// the authority, and the host's per-check marks stand in only while the declaration cannot be
// read. Waits recompute this on every poll.

#include <span>

#include "host/host_values.hpp"
#include "host/standings/github/declarations.hpp"

namespace korvel::host::standings::github {

// One reading of the host's checks of a change request; a check's mark counts only when the
// reading carries marks at all (otherwise every mark is unknown).
struct ChecksReading {
  std::span<const host::HostCheck> checks;
  bool carries_marks = false;
};

// No reading: the declaration as it is. With one, an unreadable declaration becomes none
// exactly when the reading carries marks, holds some check and marks every one not required.
RequiredChecks required_checks_in_force(const RequiredChecks& declared, const ChecksReading* reading);

}  // namespace korvel::host::standings::github
