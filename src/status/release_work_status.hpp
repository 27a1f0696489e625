#pragma once
// The sources the release verbs ask about a piece of work, answered here in the status layer.

#include <string>

#include "error/error.hpp"
#include "host/remote_host.hpp"
#include "registry/document.hpp"
#include "release/work_status_source.hpp"

namespace korvel::status {

// Reads only what this host records: a session token names its session record (identity,
// branch, stream), and the landing is the last change-merged event in the session's stream.
// Every other spelling of a reference is refused, since nothing here can find its work.
class RecordedWorkStatus final : public release::WorkStatusSource {
 public:
  Result<release::WorkStatus> assemble(const registry::Registry& registry, const std::string& reference,
                                       const host::HostFactory* hosts) const override;
};

// The work status assembly: any reference the status command reads, every copy compared. The
// program's source.
class AssembledWorkStatus final : public release::WorkStatusSource {
 public:
  Result<release::WorkStatus> assemble(const registry::Registry& registry, const std::string& reference,
                                       const host::HostFactory* hosts) const override;
};

}  // namespace korvel::status
