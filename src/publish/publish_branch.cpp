#include "publish/publish_branch.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "git/git_text.hpp"
#include "git/hooks.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "git/scans.hpp"
#include "host/gh.hpp"
#include "host/github_host.hpp"
#include "naming/naming.hpp"
#include "numtext/seconds.hpp"
#include "policy/apply.hpp"
#include "publish/publication_utils.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "stack_base/stack_base.hpp"

namespace korvel::publish {

namespace fs = std::filesystem;

PublicationRequest resumed_request(const ResumedPublication& p) {
  const publish::ResumablePublication& resumed = p.resumed;
  // The holding checkout is the location too: its lease stays with the resumable publication.
  PublicationRequest request = publication_request_for(
      resumed.repository, resumed.policy, resumed.merge_policy, resumed.trailer_keys,
      {resumed.location, resumed.location, resumed.location, fs::path(resumed.repository.checkout), resumed.location},
      p.request.branch, ChangeBase::named(resumed.record.base), p.hosts);
  // The location is a checkout of the user's, whatever it has checked out: the landing record goes
  // onto the branch's ref, never as a commit onto the branch checked out there.
  request.record_without_worktree = true;
  if (p.request.title) request.title = p.request.title->text();
  request.body = p.request.body;
  request.term_scope = p.request.term_scope;
  return request;
}

Result<PublicationOutcome> remote_host_for_publication(const PublicationRequest& request, stream::EventStream& stream,
                                                       const host::ChangeRequest& change, const std::string& tip) {
  KORVEL_TRY_ASSIGN(std::string slug, remote_host_for_identity(request.identity));
  if (!request.hosts) return Error::InvalidInput("no remote host is reachable from this publication");
  KORVEL_TRY_ASSIGN(std::unique_ptr<host::RemoteHost> host, request.hosts->open_host(slug));
  KORVEL_TRY(host->authenticated_user());
  if (request.stages.follow) return request.stages.follow(request, stream, *host, change, true, tip);
  return program_follow(request, stream, *host, change, true, tip);
}

PublishBranchServices default_publish_branch_services() {
  PublishBranchServices services;
  services.follow_change = [](const ResumedPublication& p) -> Result<PublicationOutcome> {
    return remote_host_for_publication(resumed_request(p), p.stream, p.resumed.change, p.resumed.record.tip);
  };
  return services;
}

Result<stream::EventStream> open_stream_for_checkout(const registry::Registry& registry, const fs::path& repository,
                                                     const std::string& name) {
  KORVEL_TRY_ASSIGN(stream::EventStream events, stream::open(name));
  const std::string text = repository.string();
  if (git::is_valid_utf8(text)) {
    if (auto resolved = registry::resolve_repository(registry, text); resolved.ok())
      stream::with_label(events, "identity", resolved->identity);
  }
  return events;
}

Result<void> refuse_stack_base(const std::string& branch) {
  if (!stack_base::is_stack_base_branch(branch)) return ok();
  return Error::InvalidInput(fmt::format(
      "branch {} is a stack base: it merges its parents for the changes drafted against it and is never landed "
      "itself — each parent lands through its own change request, and `korvel stack-base` advances it. Nothing was "
      "published",
      branch));
}

std::string incomplete_provenance_refusal(const publish::BranchRun& run, std::size_t markers) {
  return fmt::format(
      "branch {} carries incomplete provenance ({} unattested marker(s)): a step stopped before it finished, and "
      "publishing it means attesting that a green verification cleared what stopped. `publish-branch` publishes "
      "completed work; land this one with `{}`, which writes that attestation",
      run.branch, markers, publish::land_command(run, false));
}

Result<locks::LockGuard> hold_branch_publication(const registry::Registry& registry, const fs::path& repository,
                                                 const std::string& branch) {
  std::string identity = repository.string();
  if (git::is_valid_utf8(identity))
    if (auto resolved = registry::resolve_repository(registry, identity); resolved.ok()) identity = resolved->identity;
  // A ref name holds no ":", so identity and branch stay apart.
  return locks::acquire("publish-branch:" + identity + ":" + branch);
}

namespace {

// Bad checks-wait settings fail the command before the host is asked anything.
Result<void> check_wait_settings(const policy::ResolvedPolicy& policy) {
  KORVEL_TRY(policy::effective_checks_wait(policy));
  KORVEL_TRY(numtext::seconds_setting("KORVEL_CHECKS_POLL_SECONDS"));
  KORVEL_TRY(host::check_source());
  if (!policy.drafts_disabled) KORVEL_TRY(host::draft_checks_grace());
  return ok();
}

Result<PublicationOutcome> resumed_road(const host::HostFactory& hosts, const PublishBranchRequest& request,
                                        publish::ResumablePublication& resumed, stream::EventStream& events,
                                        const PublishBranchServices& services) {
  const verified::Boundary& record = resumed.record;
  std::string line = fmt::format(
      "korvel: resuming the verified publication of {} at {}: {} is open and nothing it was verified with has "
      "changed, so it is taken up at its checks\n",
      record.branch, record.tip, record.change_url);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);

  KORVEL_TRY(check_wait_settings(resumed.policy));

  ResumedPublication publication{resumed, request, hosts, events};
  std::optional<std::string> title;
  if (request.title) title = request.title->text();
  KORVEL_TRY(check_publication_boundary(resumed_request(publication), "refs/remotes/origin/" + record.base, title));

  auto outcome = services.follow_change(publication);
  if (!outcome.ok())
    return merge_path_unread_error(request.branch, git::path_text(resumed.location), record.tip, outcome.error());
  return outcome;
}

}  // namespace

Result<PublicationOutcome> publish_branch(const host::HostFactory& hosts, const PublishBranchRequest& request,
                                          const PublishBranchServices& services) {
  KORVEL_TRY(refuse_stack_base(request.branch));
  KORVEL_TRY_ASSIGN(registry::Registry registry, registry::load());
  KORVEL_TRY_ASSIGN(locks::LockGuard publishing, hold_branch_publication(registry, request.repository, request.branch));
  KORVEL_TRY_ASSIGN(stream::EventStream events,
                    open_stream_for_checkout(registry, request.repository,
                                             "publish-branch-" + naming::path_safe_name(request.branch)));
  auto opener = [&hosts](const std::string& slug) { return hosts.open_host(slug); };
  KORVEL_TRY_ASSIGN(publish::Resumption resumption,
                    publish::resume_verified_publication(registry, request.repository, request.branch,
                                                          request.policy, opener));
  if (auto* resumed = std::get_if<publish::ResumablePublication>(&resumption))
    return resumed_road(hosts, request, *resumed, events, services);

  KORVEL_TRY_ASSIGN(publish::BranchRun run,
                    branch_locate::read_branch_out(registry, true, request.repository, request.branch, request.policy,
                                                    services.read_out));
  // Every hook from here on judges the work as the base carries it, whatever the branch made of it.
  const git::HooksAsCarriedBy gates(git::resolve_commit(run.checkouts.work, run.base_ref));
  const std::string tip_ref = "refs/heads/" + run.branch;
  KORVEL_TRY_ASSIGN(auto markers,
                    git::incomplete_commits_in_range(run.checkouts.work, run.base_ref, tip_ref, run.trailer_keys));
  if (!markers.empty()) return Error::InvalidInput(incomplete_provenance_refusal(run, markers.size()));
  KORVEL_TRY_ASSIGN(auto prefixes,
                    git::incomplete_trailer_prefixes(run.checkouts.work, run.base_ref, tip_ref, run.trailer_keys.prefix));
  if (!prefixes.empty()) return Error::InvalidInput(publish::foreign_trailer_prefix_refusal(run, prefixes.front()));
  KORVEL_TRY(publish::catch_up_with_base(run, events, hosts));
  return publish::hand_off(run, request.title, request.body, request.term_scope, hosts, events, services.drive);
}

}  // namespace korvel::publish
