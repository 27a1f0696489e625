#include "publish/hand_off.hpp"

#include <cmath>

#include <fmt/format.h>

#include "git/refs.hpp"
#include "git/runner.hpp"
#include "shell_words/shell_words.hpp"
#include "merge_queue/merge_queue.hpp"
#include "publish/closing/land.hpp"
#include "publish/landing_turn.hpp"

namespace korvel::publish {

namespace {

using records::Value;

void record(stream::EventStream& stream, journal::EventKind kind, records::Phase phase, Value payload) {
  stream::record_operation_event(stream, kind, phase, std::move(payload), {}, journal::EventOutcome::none());
}

}  // namespace

Result<PublicationOutcome> hand_off_local_direct(const PublicationRequest& request, stream::EventStream& stream,
                                                 const std::string& base_ref, const git::EnvPairs& comparison_env,
                                                 const std::optional<std::string>& checked) {
  const auto& checkout = request.checkouts.publication;
  const std::string& base = request.change_base.base_name();
  // The turn the publication took before its first look, or one taken now.
  LandingTurn* turn = request.landing_turn;
  std::optional<LandingTurn> own;
  if (!turn) {
    KORVEL_TRY_ASSIGN(auto common, git::git_common_dir(checkout));
    const std::string key = "git:" + common.string();
    KORVEL_TRY_ASSIGN(merge_queue::QueueTicket ticket, merge_queue::with_ticket(key, request.cancelled));
    turn = &own.emplace(key, std::move(ticket), checkout);
  }
  const std::string& key = turn->key();
  const merge_queue::QueueTicket& ticket = turn->ticket();
  // Looked at in turn, under the ticket: the landing before this one fast-forwards the checkout
  // while it holds it, and a checkout seen half moved is nobody's work.
  KORVEL_TRY_ASSIGN(std::string current, git::current_branch(checkout));
  if (current != base) {
    // Publishing again as it stands is refused the same way: the steps come first, in order.
    return Error::InvalidInput(fmt::format(
        "the publication checkout {} has {} checked out, not the base {}; it is never worked in and only ever "
        "fast-forwarded, so publishing is refused until it is back on {}: put it back with `{}` (branch {} stays as "
        "it is), then publish again",
        checkout.string(), current, base, base,
        shell_words::command_line({"git", "-C", git::path_text(checkout), "switch", base}), current));
  }
  // Its submodules are left out: the fast-forward moves their commits and not their checkouts, and
  // touches nothing in them, so one behind after a landing moved it is no work of anybody's.
  KORVEL_TRY_ASSIGN(bool dirty, turn->checkout_dirty());
  if (dirty)
    return Error::InvalidInput(fmt::format(
        "the publication checkout {} is dirty; it is never worked in, so publishing is refused until it is clean: "
        "see what it holds with `{}`, carry that elsewhere (a branch of its own, or `git stash`), then publish again",
        checkout.string(), shell_words::command_line({"git", "-C", git::path_text(checkout), "status", "--short"})));
  const auto base_commit = git::resolve_commit(request.checkouts.work, base_ref);
  const double elapsed = std::chrono::duration<double>(ticket.waited()).count();
  const auto position = static_cast<std::int64_t>(ticket.position());
  Value wait = Value::object();
  wait.set("identity", Value(key));
  wait.set("elapsed", std::isfinite(elapsed) ? Value(elapsed) : Value());
  wait.set("queue_position", Value(position));
  record(stream, journal::EventKind::LockWait, records::Phase::Development, std::move(wait));
  Value acquired = Value::object();
  acquired.set("identity", Value(key));
  record(stream, journal::EventKind::LockAcquired, records::Phase::Development, std::move(acquired));
  Value queued = Value::object();
  queued.set("identity", Value(key));
  queued.set("queue_position", Value(position));
  record(stream, journal::EventKind::MergeQueued, records::Phase::Integrate, std::move(queued));

  publish::closing::LocalDirectLanding landing{request, base_ref, base_commit, comparison_env, key, checked,
                                               turn->fetched()};
  return publish::closing::land_local_direct(landing, stream);
}

}  // namespace korvel::publish
