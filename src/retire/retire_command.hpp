#pragma once
// The core of `retire` and `reclaim`: one branch name, the registered identity it belongs to,
// that identity's census, and then either the retirement of every copy or, when no copy is
// left, the earlier retirement reported (or finished, when it left sessions or run roots behind).

#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "host/remote_host.hpp"
#include "records/fold/recorded.hpp"
#include "retire/options.hpp"
#include "retire/retirement_context.hpp"
#include "workspace/session_record.hpp"

namespace korvel::retire {

struct RetireRequest {
  std::string branch;
  std::optional<std::string> repo;
  bool dry_run = false;
  RetirementMode mode = RetirementMode::Retire;
};

// Prints nothing; a branch kept is a report, not an error.
Result<RetirementReport> retire_command(const RetireRequest& request, const host::HostFactory& hosts);

// Every identity key of the registry, in ascending byte order, each once.
std::vector<std::string> registered_identity_keys(const RetirementContext& context);

// The verdict a recorded retirement stands for, measured against `base` (empty when none).
AnyRetirement verdict_from_record(const records::fold::RetiredRecord& record, const std::optional<std::string>& base);

// The tokens of the sessions not closed, in the order given.
std::vector<std::string> unclosed_session_tokens(const std::vector<workspace::Record>& sessions);

}  // namespace korvel::retire
