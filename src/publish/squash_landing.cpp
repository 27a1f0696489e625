#include "publish/squash_landing.hpp"

#include <chrono>

#include <fmt/format.h>

#include "gate_run/gate_run.hpp"
#include "git/git_text.hpp"
#include "git/merge.hpp"
#include "git/readers.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "merge_path/merge_path_log.hpp"
#include "publish/change_landing.hpp"
#include "publish/checks_reports.hpp"
#include "publish/publication_utils.hpp"
#include "publish/push_failure.hpp"

namespace korvel::publish {

namespace {

using records::Value;

std::chrono::system_clock::time_point now_millis() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// The landing commit that was checked, not whatever the worktree's HEAD is by the time git reads it.
Result<git::PushOutcome> push_landing_to_base(const SquashLanding& landing, const std::string& landed) {
  KORVEL_TRY(git::refuse_option_word(landing.base, "reference"));
  KORVEL_TRY(git::refuse_option_word(landed, "commit"));
  return git::push_porcelain(landing.worktree, {"push", "--porcelain", "origin", landed + ":refs/heads/" + landing.base},
                             landing.comparison_env);
}

}  // namespace

Error LandingServices::push_failure(const std::string& subject, const git::PushOutcome& push,
                                    const merge_path::PreservedLog& stored,
                                    const std::filesystem::path& scratch_worktree) const {
  return describe_push_failure(subject, push, stored, scratch_worktree);
}

Result<void> LandingServices::fast_forward_checkout(const std::filesystem::path& checkout, const std::string& branch,
                                                    const std::optional<std::string>& pushed) const {
  if (pushed) return publish::fast_forward_to_pushed(checkout, branch, *pushed);
  return publish::fast_forward_checkout(checkout, branch);
}

void LandingServices::capture_release_baselines(const std::string& identity, const std::string& commit,
                                                stream::EventStream& stream) const {
  publish::capture_release_baselines(identity, commit, stream);
}

const LandingServices& program_landing_services() {
  static const LandingServices services;
  return services;
}

Result<void> record_pushed_landing(stream::EventStream& stream, const std::string& queue_key,
                                   const std::string& identity, const std::string& branch, const std::string& base,
                                   const std::string& landed,
                                   const std::filesystem::path& publication_checkout,
                                   std::optional<std::chrono::system_clock::time_point> at,
                                   const std::filesystem::path& made_in, const LandingServices& services) {
  Value payload = Value::object();
  payload.set("identity", Value(queue_key));
  payload.set("sha", Value(landed));
  payload.set("base", Value(base));
  stream::record_operation_event(stream, journal::EventKind::MergeCompleted, records::Phase::Integrate,
                                 gate_run::landing_payload(std::move(payload), at, landed), {},
                                 journal::EventOutcome::none());
  stream::record_base_arrived(stream, base, landed, {branch});
  services.capture_release_baselines(identity, landed, stream);
  // What the landing made is handed to the checkout first. When the checkout then holds all that
  // the landing's repository has, it holds the landing whole, and origin, whose base is the landing
  // as the push left it, has nothing to tell it; else its fetch of origin finds what was handed
  // over present instead of taking it from origin once more, and brings the rest.
  bool holds = false;
  if (!made_in.empty()) {
    auto handed = git::copy_missing_loose_objects(publication_checkout, made_in);
    holds = handed.ok() && *handed;
  }
  hand_back_landing(publication_checkout, base, branch, landed,
                    services.fast_forward_checkout(publication_checkout, base,
                                                   holds ? std::optional<std::string>(landed) : std::nullopt));
  return ok();
}

Result<std::optional<std::string>> land_squashed(const SquashLanding& landing, stream::EventStream& stream,
                                                 const LandingServices& services) {
  KORVEL_TRY_ASSIGN(std::optional<std::string> landed,
                    landing.in_store_base
                        ? git::squash_in_store(landing.worktree, *landing.in_store_base,
                                               git::branch_ref(landing.branch), landing.message)
                        : git::squash_merge_commit(landing.worktree, git::branch_ref(landing.branch), landing.message));
  if (!landed) return std::optional<std::string>();
  if (landing.check_landed) KORVEL_TRY(landing.check_landed(*landed));
  const bool hook = gate_run::has_pre_push_hook(landing.worktree);
  const auto started = now_millis();
  KORVEL_TRY_ASSIGN(git::PushOutcome pushed, push_landing_to_base(landing, *landed));
  const auto ended = now_millis();
  const bool accepted = std::holds_alternative<git::PushAccepted>(pushed);
  const merge_path::PreservedLog stored = merge_path::preserve_merge_path_log(
      stream, landing.branch, pushed, landing.run_root, records::Phase::Integrate, std::nullopt);
  gate_run::record_pre_push_gate(stream, hook, started, ended, accepted);
  // The work checkout stays: only a scratch worktree's mentions go with it.
  if (!accepted)
    return services.push_failure("the publishing push of " + landing.branch, pushed, stored,
                                 landing.in_store_base ? std::filesystem::path() : landing.worktree);

  // The base on origin holds the landing now: journal it before anything else can fail, so that
  // status and retirement learn of it whatever happens to the checkout.
  KORVEL_TRY(record_pushed_landing(stream, landing.queue_key, landing.identity, landing.branch, landing.base, *landed,
                                   landing.publication_checkout, ended, landing.worktree, services));
  return landed;
}

}  // namespace korvel::publish
