#pragma once
// Between the publication drive and the local-direct landing run: the publication checkout must
// be on the base and clean, the publication waits its turn in the repository's merge queue
// (keyed by the common git directory, so every worktree of one repository shares it), and the
// landing runs while the ticket is held.

#include <optional>
#include <string>

#include "error/error.hpp"
#include "git/runner.hpp"
#include "publish/outcome.hpp"
#include "publish/request.hpp"
#include "stream/stream.hpp"

namespace korvel::publish {

// `checked`: the commit the publication's boundary check read (none: the branch's tip).
Result<PublicationOutcome> hand_off_local_direct(const PublicationRequest& request, stream::EventStream& stream,
                                                 const std::string& base_ref, const git::EnvPairs& comparison_env,
                                                 const std::optional<std::string>& checked = std::nullopt);

}  // namespace korvel::publish
