#pragma once
// The release baselines of an identity's targets at the commit a publication landed, so later
// release answers can tell what the landing brought. A landing never fails for a baseline.

#include <string>

#include "stream/stream.hpp"

namespace korvel::publish {

// Loads the registry and the identity's release targets and captures every baseline at
// `landing`; the first failure becomes one warning on standard error and stops the capture.
void capture_release_baselines_at_landing(const std::string& identity, const std::string& landing,
                                          stream::EventStream& stream);

}  // namespace korvel::publish
