/*
 * Routes a parsed command to its handler by visiting the command variant, with a second visit for
 * commands that have verbs of their own. The handler's result comes back through finish, which
 * turns a value or an error into an exit byte. That byte is not yet the last word: standard output
 * is buffered, so run_main passes it to deliver_answer, which flushes and may replace it.
 * deliver_answer therefore has to run after everything that prints an answer.
 */
#include "app/dispatch.hpp"

#include <cerrno>
#include <cstdio>
#include <string>

#include "app/frame.hpp"
#include "app/time_limits.hpp"
#include "error/error.hpp"
#include "platform/standard_output.hpp"
#include "text/escape.hpp"

namespace korvel::app {

namespace {

// Gathers the call operators of several lambdas into one object, so overload resolution picks the
// lambda by the type of the variant's alternative. The visits here have no catch-all lambda: an
// alternative that matches or converts to none of the listed types stops the build instead of
// being ignored at run time.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Deduces the base classes from the lambdas in the braces, whose closure types have no name that
// could be written out.
template <class... F>
Overload(F...) -> Overload<F...>;

// Adopt and close are handed the bare token, while open gets its whole argument set. Holders is
// called without the operations.
HandlerResult session(const cli::SessionCommand& c, const Operations& ops) {
  return std::visit(Overload{
                        [&](const cli::SessionOpen& s) { return session_open(s.args, ops); },
                        [&](const cli::SessionAdopt& s) { return session_adopt(s.args.token, ops); },
                        [&](const cli::SessionClose& s) { return session_close(s.args.token, ops); },
                        [&](const cli::SessionHolders& s) { return session_holders(s.args); },
                    },
                    c);
}

HandlerResult change(const cli::ChangeCommand& c, const CommandContext& ctx) {
  return std::visit(Overload{
                        [&](const cli::ChangeShowArgs& a) { return change_show(a, ctx); },
                        [&](const cli::ChangeDescribeArgs& a) { return change_describe(a, ctx); },
                        [&](const cli::ChangeReadyArgs& a) { return change_ready(a, ctx); },
                        [&](const cli::ChangeCommentsArgs& a) { return change_comments(a, ctx); },
                        [&](const cli::ChangeReplyArgs& a) { return change_reply(a, ctx); },
                        [&](const cli::ChangeStandingsArgs& a) { return change_standings(a, ctx); },
                        [&](const cli::ChangeRetargetArgs& a) { return change_retarget(a, ctx); },
                        [&](const cli::ChangeReopenArgs& a) { return change_reopen(a, ctx); },
                    },
                    c);
}

// The host factory goes to the status verb alone; the other verbs are called with nothing but
// their arguments.
HandlerResult release(const cli::ReleaseCommand& c, const HostFactory& hosts) {
  return std::visit(Overload{
                        [&](const cli::ReleaseTargetsArgs& a) { return release_targets(a); },
                        [&](const cli::ReleaseDiscoverArgs& a) { return release_discover(a); },
                        [&](const cli::ReleaseLatestArgs& a) { return release_latest(a); },
                        [&](const cli::ReleaseStatusArgs& a) { return release_status(a, hosts); },
                        [&](const cli::ReleaseAcknowledgeArgs& a) { return release_acknowledge(a); },
                        [&](const cli::ReleaseDeclarationArgs& a) { return release_declaration(a); },
                    },
                    c);
}

HandlerResult pool(const cli::PoolCommand& c) {
  return std::visit(Overload{
                        [&](const cli::PoolStatusArgs& a) { return pool_status(a); },
                        [&](const cli::PoolDeclaration& a) { return pool_declaration(a.path, a.json); },
                        [&](const cli::PoolPruneArgs& a) { return pool_prune(a); },
                        [&](const cli::PoolMaintainArgs& a) { return pool_maintain(a); },
                    },
                    c);
}

HandlerResult boundary(const cli::BoundaryCommand& c, const HostFactory& hosts) {
  return std::visit(Overload{
                        [&](const cli::BoundaryInspectArgs& a) { return boundary_inspect(a.input, hosts); },
                        [&](const cli::BoundaryCheckArgs& a) { return boundary_check(a); },
                        [&](const cli::BoundarySchemaArgs&) { return boundary_schema(); },
                    },
                    c);
}

}  // namespace

// Each handler is given only what its signature asks for: the whole context, the operations, the
// hosts, or just its arguments. std::visit needs one return type from all the lambdas, so a new
// handler has to return HandlerResult as well.
HandlerResult run_handler(const cli::Command& command, const CommandContext& ctx) {
  const Operations& ops = ctx.operations;
  const HostFactory& hosts = ctx.hosts;
  return std::visit(
      Overload{
          [&](const cli::RegisterArgs& a) { return register_command(a); },
          [&](const cli::ReposArgs& a) { return repos(a.audit_gates, ctx); },
          [&](const cli::ResolveArgs& a) { return resolve(a.repo, ctx); },
          [&](const cli::SessionCommand& c) { return session(c, ops); },
          [&](const cli::PublishArgs& a) { return publish(a, ctx); },
          [&](const cli::PublishBranchArgs& a) { return publish_branch(a, ctx); },
          [&](const cli::ChangeCommand& c) { return change(c, ctx); },
          [&](const cli::PreserveArgs& a) { return preserve(a); },
          [&](const cli::StackBaseArgs& a) { return stack_base(a, ctx); },
          [&](const cli::RecoverArgs& a) { return recover(a, ctx); },
          [&](const cli::RecoverableArgs& a) { return recoverable(a, ops); },
          [&](const cli::StatusArgs& a) { return status(a, ctx); },
          [&](const cli::ImportArgs& a) { return import_command(a); },
          [&](const cli::IntegrateArgs& a) { return integrate(a); },
          [&](const cli::SyncArgs& a) { return sync(a); },
          [&](const cli::SweepArgs& a) { return sweep(a); },
          [&](const cli::EventsArgs& a) { return events(a, ops); },
          [&](const cli::ArtifactCommand& c) { return artifact_cat(std::get<cli::ArtifactCatArgs>(c).id); },
          [&](const cli::RulesCommand& c) {
            // Whatever is not a check is taken as an apply. The compiler does not check this
            // choice for completeness as it does for a visit: std::get throws
            // std::bad_variant_access on any other alternative, so a new rules verb needs its own
            // branch here.
            if (auto* a = std::get_if<cli::RulesCheckArgs>(&c)) return rules_check(*a);
            return rules_apply(std::get<cli::RulesApplyArgs>(c));
          },
          [&](const cli::ReleaseCommand& c) { return release(c, hosts); },
          [&](const cli::PoolCommand& c) { return pool(c); },
          [&](const cli::RetireArgs& a) { return retire(a, ctx); },
          [&](const cli::ReclaimArgs& a) { return reclaim(a, ctx); },
          [&](const cli::RetireFinishedArgs& a) { return retire_finished(a, hosts); },
          [&](const cli::SupersedeArgs& a) { return supersede(a); },
          [&](const cli::BoundaryCommand& c) { return boundary(c, hosts); },
          [&](const cli::ExportArgs& a) { return export_command(a, ctx); },
      },
      command);
}

ExitByte dispatch_command(const cli::Command& command, const CommandContext& context) {
  // The lambda gives the failed settings check a function to return its error from, since
  // dispatch_command itself returns a plain exit byte. Both kinds of failure then reach finish and
  // are printed in one place.
  HandlerResult result = [&]() -> HandlerResult {
    // Checked before the handler starts, so a bad setting stops the command before it has changed
    // anything.
    KORVEL_TRY(validate_time_limits());
    return run_handler(command, context);
  }();
  return finish(result);
}

// A successful result may carry a nonzero code, which is returned without any message. On a broken
// pipe only the message is dropped; the error's own exit code is kept.
ExitByte finish(const HandlerResult& result) {
  if (result.ok()) return result.value();
  // A reader that went away is told nothing; the program ends quietly once it returns.
  if (platform::standard_output_error() == EPIPE) return static_cast<ExitByte>(result.error().exit_code());
  return report_error(result.error());
}

// The flush answers zero or an errno value. For example, with ENOSPC and code 0 the message is
// printed and the input-error code returned; with ENOSPC and code 3 the same message is printed
// and 3 stays.
ExitByte deliver_answer(ExitByte code) {
  const int failure = platform::flush_standard_output();
  if (failure == 0) return code;
  if (failure == EPIPE) platform::end_by_broken_pipe();
  std::string line = "korvel: cannot write the answer: " + error::os_error_text(failure);
  // The command may already have changed state although its answer was lost, so the note is added
  // to the same line.
  if (!done_note().empty()) line += "; " + done_note();
  line += "\n";
  write_out(stderr, line);
  // A failure code already tells the caller that something went wrong and is more specific; only a
  // success is replaced.
  if (code != 0) return code;
  // This error is built for its exit code alone; its message is not printed.
  return static_cast<ExitByte>(Error::InvalidInput("").exit_code());
}

}  // namespace korvel::app
