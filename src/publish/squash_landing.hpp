#pragma once
// The landing step of local-direct publishing: inside a scratch worktree cut at the base (or,
// where nothing would run in one, in the object store alone), the branch is squashed into one
// commit carrying the landing message and pushed straight to the base on origin. An accepted push is a landing: it is journaled, the publication checkout is
// fast-forwarded and the release baselines are captured.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "merge_path/merge_path_log.hpp"
#include "stream/stream.hpp"

namespace korvel::publish {

// What the landing asks of the publish core. The program's answers: the merge path's refusal and
// the printable end of git's output, a fast-forward of the branch a checkout is on, and the
// identity's release baselines captured at the landed commit.
class LandingServices {
 public:
  virtual ~LandingServices() = default;
  // The error of a refused push whose whole output was kept as `stored`; mentions of the
  // scratch worktree, which goes with the run, are blanked.
  virtual Error push_failure(const std::string& subject, const git::PushOutcome& push,
                             const merge_path::PreservedLog& stored,
                             const std::filesystem::path& scratch_worktree) const;
  // Fetches origin and fast-forwards the checkout to "origin/{branch}" when it is on that branch.
  // With `pushed`, the commit this program just pushed to origin's branch, which the checkout holds
  // whole: the checkout's view of origin's branch is moved to it instead, as git's own push moves
  // the pusher's, and origin is not asked again.
  virtual Result<void> fast_forward_checkout(const std::filesystem::path& checkout, const std::string& branch,
                                             const std::optional<std::string>& pushed = std::nullopt) const;
  // Captures the identity's release baselines at a landing; failures only warn.
  virtual void capture_release_baselines(const std::string& identity, const std::string& commit,
                                         stream::EventStream& stream) const;
};
const LandingServices& program_landing_services();

struct SquashLanding {
  // Where the squash is made and pushed from: a worktree detached at the base, or with
  // `in_store_base` the work checkout itself, whose object store alone takes the squash.
  std::filesystem::path worktree;
  std::optional<std::string> in_store_base;
  std::string branch;
  std::string base;
  std::optional<std::filesystem::path> run_root;
  std::string identity;
  std::string message;
  git::EnvPairs comparison_env;
  std::filesystem::path scratch;  // where a refused push keeps its logs
  std::filesystem::path publication_checkout;
  std::string queue_key;  // "git:{common git directory}"
  // Given the squash commit before it is pushed: whether it may go out. The commit runs the
  // repository's commit hooks, which can change what it holds. Empty: it goes out as made.
  std::function<Result<void>(const std::string& landed)> check_landed;
};

// A commit that stands on the base on origin as the landing of `branch`: it is journaled before
// anything else can fail, the release baselines are captured and the publication checkout is
// brought up to it. The checkout's refusal is the answer, and it says where the landing is.
// `made_in`: the repository whose loose objects the landing made, handed to the checkout before
// it is brought up (empty: none).
Result<void> record_pushed_landing(stream::EventStream& stream, const std::string& queue_key,
                                   const std::string& identity, const std::string& branch, const std::string& base,
                                   const std::string& landed,
                                   const std::filesystem::path& publication_checkout,
                                   std::optional<std::chrono::system_clock::time_point> at,
                                   const std::filesystem::path& made_in = {},
                                   const LandingServices& services = program_landing_services());

// The landed commit, or none when the squash changes nothing (nothing to publish).
Result<std::optional<std::string>> land_squashed(const SquashLanding& landing, stream::EventStream& stream,
                                                 const LandingServices& services = program_landing_services());

}  // namespace korvel::publish
