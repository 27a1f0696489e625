// `korvel publish-branch` and `korvel recover`: the title and body checked before anything is
// read, then the core, then one line saying how the publication ended.

#include <string>
#include <vector>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "app/program_read_out_services.hpp"
#include "app/publication_outcome.hpp"
#include "app/publication_stages.hpp"
#include "git/git_text.hpp"
#include "publish/publish_branch.hpp"
#include "publish/recover.hpp"
#include "subject/subject.hpp"

namespace korvel::app {

namespace {

// Keeps three cases apart: no title is a success holding an empty optional, a refused title is an
// InvalidInput error with the checker's reason, and an accepted one is a success holding the
// Subject. The core can thus tell "not given" from "given".
Result<std::optional<subject::Subject>> explicit_title(const std::optional<std::string>& title) {
  if (!title) return std::optional<subject::Subject>();
  auto made = subject::from_explicit_title(*title);
  if (auto* refused = std::get_if<std::string>(&made)) return Error::InvalidInput(*refused);
  return std::optional<subject::Subject>(std::get<subject::Subject>(std::move(made)));
}

std::vector<std::string> command_words(const char* verb, const std::string& branch, const cli::Path& repo) {
  return {"korvel", verb, branch, "--repo", git::lossy_text(repo.string())};
}

// The front both commands share; what differs is the verb, the request and services, and the core.
template <class Args, class Request, class Services, class Core>
HandlerResult branch_publication_front(const char* verb, const Args& args, Request request, Services services,
                                       const CommandContext& context, Core core) {
  // The title comes first, so a refused title returns before the body option is read. Errors from
  // these two steps go back to the caller as errors, while the core's own result is printed below
  // and comes back as an exit byte.
  KORVEL_TRY_ASSIGN(request.title, explicit_title(args.title));
  KORVEL_TRY_ASSIGN(request.body, read_body_option(command_words(verb, args.branch, args.repo), args.body, args.body_file));
  request.repository = args.repo;
  request.branch = args.branch;
  request.term_scope = term_scope(args.term_scope);
  // Replaces these two members of the default services passed in, so it must happen before the
  // core is called. Any Services type used with this template needs both `drive` and `read_out`.
  services.drive = publish::default_drive(with_program_stages());
  services.read_out = read_out_services();
  return print_publication_outcome(core(context.hosts, request, services));
}

}  // namespace

HandlerResult publish_branch(const cli::PublishBranchArgs& args, const CommandContext& context) {
  publish::PublishBranchRequest request;
  // Without a policy option the request keeps its own default; recover has no such step.
  if (args.policy) request.policy = merge_policy_of(*args.policy);
  return branch_publication_front("publish-branch", args, std::move(request), publish::default_publish_branch_services(),
                                  context, publish::publish_branch);
}

HandlerResult recover(const cli::RecoverArgs& args, const CommandContext& context) {
  return branch_publication_front("recover", args, publish::RecoverRequest{}, publish::default_recover_services(),
                                  context, publish::recover_branch);
}

}  // namespace korvel::app
