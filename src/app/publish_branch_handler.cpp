// `korvel publish-branch` and `korvel recover`: the title and body checked before anything is
// read, then the core, then one line saying how the publication ended.

#include <string>
#include <vector>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "app/publication_outcome.hpp"
#include "app/publication_stages.hpp"
#include "app/read_out_services.hpp"
#include "git/text.hpp"
#include "publish/publish_branch.hpp"
#include "publish/recover.hpp"
#include "subject/subject.hpp"

namespace korvel::app {

namespace {

Result<std::optional<subject::Subject>> explicit_title(const std::optional<std::string>& title) {
  if (!title) return std::optional<subject::Subject>();
  auto made = subject::from_explicit_title(*title);
  if (auto* refused = std::get_if<std::string>(&made)) return Error::InvalidInput(*refused);
  return std::optional<subject::Subject>(std::get<subject::Subject>(std::move(made)));
}

std::vector<std::string> command_words(const char* verb, const std::string& branch, const cli::Path& repo) {
  return {"korvel", verb, branch, "--repo", git::lossy_text(repo.string())};
}

}  // namespace

HandlerResult publish_branch(const cli::PublishBranchArgs& args, const CommandContext& context) {
  publish::PublishBranchRequest request;
  KORVEL_TRY_ASSIGN(request.title, explicit_title(args.title));
  KORVEL_TRY_ASSIGN(request.body,
                    read_body_option(command_words("publish-branch", args.branch, args.repo), args.body, args.body_file));
  request.repository = args.repo;
  request.branch = args.branch;
  if (args.policy) request.policy = merge_policy_of(*args.policy);
  request.term_scope = term_scope(args.term_scope);
  publish::PublishBranchServices services = publish::default_publish_branch_services();
  services.drive = recover::default_drive(with_program_stages());
  services.read_out = read_out_services();
  return print_publication_outcome(publish::publish_branch(context.hosts, request, services));
}

HandlerResult recover(const cli::RecoverArgs& args, const CommandContext& context) {
  recover::RecoverRequest request;
  KORVEL_TRY_ASSIGN(request.title, explicit_title(args.title));
  KORVEL_TRY_ASSIGN(request.body,
                    read_body_option(command_words("recover", args.branch, args.repo), args.body, args.body_file));
  request.repository = args.repo;
  request.branch = args.branch;
  request.term_scope = term_scope(args.term_scope);
  recover::RecoverServices services = recover::default_recover_services();
  services.drive = recover::default_drive(with_program_stages());
  services.read_out = read_out_services();
  return print_publication_outcome(recover::recover_branch(context.hosts, request, services));
}

}  // namespace korvel::app
