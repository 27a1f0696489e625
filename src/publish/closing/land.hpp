#pragma once
// The local-direct landing run: with the merge-queue ticket held, bring the branch onto a base
// that moved while the run waited, compose the landing message with the issue-closing
// references of the branch's commits, squash and push it from a scratch worktree cut at the
// base, and remove that worktree again.

#include <optional>
#include <string>

#include "error/error.hpp"
#include "git/runner.hpp"
#include "publish/outcome.hpp"
#include "publish/request.hpp"
#include "publish/squash_landing.hpp"
#include "stream/stream.hpp"

namespace korvel::publish::closing {

struct LocalDirectLanding {
  const publish::PublicationRequest& request;
  std::string base_ref;                    // "origin/{base}" or the base name
  std::optional<std::string> base_commit;  // what the base reference resolved to before the wait
  git::EnvPairs comparison_env;
  std::string queue_key;  // "git:{common git directory}"
  // The commit whose content the publication's boundary check read; none: the branch's tip.
  std::optional<std::string> checked{};
  // Origin was fetched into the work checkout under the same landing turn: nothing but this
  // landing can have moved its base since, save another pusher, whom the push's refusal answers.
  bool fetched_in_turn = false;
};

// Landed at a commit, or nothing to publish.
Result<publish::PublicationOutcome> land_local_direct(
    const LocalDirectLanding& landing, stream::EventStream& stream,
    const publish::LandingServices& services = publish::program_landing_services());

// The landing message: the subject, the closing reference lines, then the detail lines.
std::string landing_message(const std::string& subject, const std::vector<std::string>& messages,
                            const std::vector<std::string>& detail_lines);

}  // namespace korvel::publish::closing
