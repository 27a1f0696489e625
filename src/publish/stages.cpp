/*
 * Turns one publication request into the inputs that the sync, description, boundary and watch
 * steps take, and runs those steps. A request is assembled first, and small adapters then pick
 * from it the checkout, base merge rule or host question that a step needs. Syncing, describing
 * and the two boundary checks first look for a replacement among the request's stages and
 * otherwise run the program's own work. Nothing here changes the request, and it holds the host
 * factory by pointer, so the factory must outlive it.
 */
#include <fmt/format.h>

#include "git/refs.hpp"
#include "host/github_host.hpp"
#include "merge_path/merge_path.hpp"
#include "publish/base_catch_up.hpp"
#include "publish/change_opening.hpp"
#include "publish/change_watch.hpp"
#include "publish/publication_message.hpp"
#include "publish/change_landing.hpp"
#include "publish/publication_utils.hpp"
#include "publish/request.hpp"
#include "text/quote.hpp"

namespace korvel::publish {

namespace {

// Where the branch is worked on: the worktree when the request names one, else the work checkout.
// Only the path's emptiness is tested, so a named worktree that is gone from disk is still
// returned.
std::filesystem::path branch_place(const PublicationRequest& request) {
  return request.checkouts.worktree.empty() ? request.checkouts.work : request.checkouts.worktree;
}

merge_path::BaseMerge base_merge_of(const PublicationRequest& request) {
  // Every policy value other than Always becomes OnConflict, so a value added to the policy's enum
  // would land there without a word.
  return request.policy.base_merge == policy::BaseMerge::Always ? merge_path::BaseMerge::Always
                                                                 : merge_path::BaseMerge::OnConflict;
}

}  // namespace

// Fills what the repository, policy and checkouts decide. Title, body, trailer lines, term scope,
// adopted change, draft reason, cancellation and stages keep their defaults, so a caller that has
// them must set them before the request is run.
PublicationRequest publication_request_for(const registry::ResolvedRepository& repository,
                                           const policy::ResolvedPolicy& policy, records::MergePolicy mode,
                                           const trailers::TrailerKeys& trailer_keys,
                                           const branch_locate::PublicationCheckouts& checkouts, std::string branch,
                                           ChangeBase change_base, const host::HostFactory& hosts) {
  PublicationRequest request;
  request.identity = repository.identity;
  request.repository = repository;
  request.policy = policy;
  request.mode = mode;
  request.drafts_off = policy.drafts_disabled;
  request.trailer_keys = trailer_keys;
  request.checkouts = checkouts;
  request.branch = std::move(branch);
  request.change_base = std::move(change_base);
  // Borrowed, not copied: the caller keeps the factory alive for as long as the request is used.
  request.hosts = &hosts;
  return request;
}

std::string base_reference(const std::filesystem::path& work_checkout, const std::string& base) {
  return git::remote_tracking_ref(work_checkout, base);
}

// The returned function captures the factory pointer and not the request, so it may outlive the
// request but not the factory.
merge_path::HostQuestion host_question(const PublicationRequest& request) {
  const host::HostFactory* hosts = request.hosts;
  return [hosts](const std::string& identity, const std::string& base) -> Result<merge_path::HostUpToDate> {
    auto slug = remote_host_for_identity(identity);
    // An identity that yields no host is an answer, not an error. Failing to open a host or to ask
    // it is returned as an error instead, so it can't be mistaken for "not required".
    if (!slug.ok() || !hosts) return merge_path::HostUpToDate::NoHost;
    KORVEL_TRY_ASSIGN(auto remote, hosts->open_host(*slug));
    KORVEL_TRY_ASSIGN(bool required, remote->requires_up_to_date(base));
    return required ? merge_path::HostUpToDate::Required : merge_path::HostUpToDate::NotRequired;
  };
}

// The first path that is set wins: the repository's own checkout, then the publication checkout,
// then the work checkout.
std::filesystem::path resolved_checkout(const PublicationRequest& request) {
  if (!request.repository.checkout.empty()) return request.repository.checkout;
  return request.checkouts.publication.empty() ? request.checkouts.work : request.checkouts.publication;
}

PublicationText publication_text(const PublicationRequest& request) {
  PublicationText text;
  text.clone = request.checkouts.work;
  // The error_code overload keeps an unreadable path from throwing; it counts as no directory, and
  // the text is then built without a worktree.
  std::error_code missing;
  if (!request.checkouts.worktree.empty() && std::filesystem::is_directory(request.checkouts.worktree, missing))
    text.worktree = request.checkouts.worktree;
  text.branch = request.branch;
  text.identity = request.identity;
  text.title = request.title;
  text.body = request.body;
  text.lines = request.trailer_lines;
  text.trailer_keys = request.trailer_keys;
  text.term_scope = request.term_scope;
  text.adopted = request.adopted;
  text.hosts = request.hosts;
  return text;
}

Result<void> program_sync(const PublicationRequest& request, stream::EventStream& stream, const std::string& base_ref,
                          const std::optional<std::string>& landed) {
  BaseCatchUp catch_up;
  catch_up.clone = request.checkouts.work;
  catch_up.worktree = branch_place(request);
  catch_up.branch = request.branch;
  catch_up.checkout = resolved_checkout(request);
  catch_up.change_base = request.change_base.base_name();
  catch_up.identity = request.identity;
  catch_up.base_merge = base_merge_of(request);
  catch_up.hosts = host_question(request);
  return catch_up_with_base(catch_up, stream, base_ref, landed);
}

Result<ChangeDescription> program_describe(const PublicationRequest& request, const std::string& base_ref) {
  KORVEL_TRY_ASSIGN(PublicationMessage message, publication_message(publication_text(request), base_ref));
  // A title the subject type refuses stops the publication here as invalid input, with the title
  // quoted in the error; the trailer lines are moved out only once it has passed.
  auto subject = subject::Subject::of_line(message.title);
  if (!subject) {
    return Error::InvalidInput(fmt::format(
        "cannot publish {}: the title {} is not one line of plain text of at most 120 bytes", request.branch,
        text::quoted(message.title)));
  }
  return ChangeDescription{std::move(*subject), std::move(message.lines)};
}

Result<void> program_boundary(const PublicationRequest& request, const std::string& base_ref,
                              const std::optional<std::string>& title) {
  // The first argument picks the overload that does the checking. Passing the request itself would
  // choose the dispatcher below, which calls back here when no stage is set, without end.
  return check_publication_boundary(publication_text(request), base_ref, title);
}

ChangeWatchRequest change_watch_request(const PublicationRequest& request) {
  ChangeWatchRequest watch;
  watch.mode = request.mode;
  watch.approvals = request.policy.approvals;
  watch.drafts_disabled = request.drafts_off;
  watch.draft_reason = request.draft_reason;
  // Counting in double seconds first keeps a fraction: 1.5 seconds becomes 1,500,000,000
  // nanoseconds.
  watch.watch.policy_checks_wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(request.policy.checks_wait_seconds));
  watch.watch.warn_on_early_lift = request.policy.warn_on_early_lift;
  watch.watch.cancelled = request.cancelled;
  watch.checkout = resolved_checkout(request);
  LandingInput& landing = watch.landing;
  landing.identity = request.identity;
  landing.checkouts = request.checkouts;
  landing.branch = request.branch;
  landing.base = request.change_base.base_name();
  landing.trailer_keys = request.trailer_keys;
  // This is the request's mode, the same value the watch gets, and not the resolved policy.
  landing.policy = request.mode;
  landing.record_without_worktree = request.record_without_worktree;
  return watch;
}

Result<PublicationOutcome> program_follow(const PublicationRequest& request, stream::EventStream& stream,
                                          host::RemoteHost& host, const host::ChangeRequest& change, bool found,
                                          const std::string& pushed_tip) {
  // Kept in a named local so that it lives through the call of the function built from it on the
  // next line.
  const ChangeWatchRequest watch = change_watch_request(request);
  return follow_change_with_watch(watch, stream)(host, change, found, pushed_tip);
}

// A stage that is set replaces the program's sync entirely and its result is returned as is. One
// that only adds to it should call program_sync, since calling this function with the same request
// would lead back to the stage.
Result<void> sync_branch_with_base(const PublicationRequest& request, stream::EventStream& stream,
                                   const std::string& base_ref, const std::optional<std::string>& landed) {
  if (request.stages.sync) return request.stages.sync(request, stream, base_ref, landed);
  return program_sync(request, stream, base_ref, landed);
}

Result<ChangeDescription> describe_change(const PublicationRequest& request, const std::string& base_ref) {
  if (request.stages.describe) return request.stages.describe(request, base_ref);
  return program_describe(request, base_ref);
}

Result<void> check_publication_boundary(const PublicationRequest& request, const std::string& base_ref,
                                        const std::optional<std::string>& title) {
  if (request.stages.boundary) return request.stages.boundary(request, base_ref, title);
  return program_boundary(request, base_ref, title);
}

// Checks a commit that already exists in the given repository, where the publication check is
// given an optional title instead.
Result<void> check_landing_boundary(const PublicationRequest& request, const std::filesystem::path& repository,
                                    const std::string& commit, const std::string& base_ref) {
  if (request.stages.landing_boundary) return request.stages.landing_boundary(request, repository, commit, base_ref);
  return check_commit_boundary(publication_text(request), repository, commit, base_ref);
}

}  // namespace korvel::publish
