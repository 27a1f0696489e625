#include "publish/reported_merge.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "change_describe/change_describe.hpp"
#include "change_url/repository.hpp"
#include "publish/base_carries.hpp"
#include "git/history.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "git/verbs.hpp"
#include "ids/ids.hpp"
#include "release/load_targets.hpp"
#include "workspace/session_holds.hpp"

namespace korvel::publish {

namespace {

void warn_unrecorded(const ReportedWork& work, const ReportedMerge& merge, const Error& error) {
  const std::string line = fmt::format(
      "korvel: warning: the host reports {0} merged at {1}, and this host could not record that landing for {2} "
      "({3}); `korvel status {2}` still answers from what is recorded\n",
      work.change_url, merge.commit, work.branch, error.fmt());
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool origin_base_carries(const std::filesystem::path& checkout, const std::string& base, const std::string& commit) {
  const git::RepoPair repo(checkout);
  auto carried = [&]() {
    auto tip = git::resolve_commit(checkout, git::remote_tracking_ref(checkout, base));
    if (!tip) return false;
    auto answer = git::object_exists_and_ancestor(repo, commit, *tip);
    return answer.ok() && *answer;
  };
  if (carried()) return true;
  if (!git::has_origin(checkout)) return false;
  auto fetched = git::fetch_origin_quiet(checkout);
  if (!fetched.ok() || fetched->code != 0) return false;
  return carried();
}

std::optional<bool> tip_contained_in(const std::filesystem::path& checkout, const std::string& tip,
                                     const std::string& head) {
  return change_describe::tip_contained_in(git::RepoPair(checkout), tip, head);
}

bool head_is_other_work(const std::filesystem::path& checkout, const std::string& tip, const std::string& head) {
  return change_describe::merged_head_is_branch_work(git::RepoPair(checkout), tip, head) == false;
}

std::optional<records::fold::RecordedLanding> record_reported_merge(const ReportedWork& work,
                                                                    const registry::Registry& registry,
                                                                    const ReportedMerge& merge,
                                                                    const std::optional<Moment>& merged_at,
                                                                    const stream::EventStream* release_context) {
  const auto repository = change_url::change_url_repository(work.change_url);
  if (!repository || !change_url::equal_ignoring_ascii_case(*repository, work.identity)) return std::nullopt;
  const git::RepoPair repo(work.checkout);
  // A head pushed after the last fetch (a person added to the branch before the host merged it)
  // is on the origin, not here yet: what the origin holds now decides.
  if (!git::object_exists(repo, merge.head) && git::has_origin(work.checkout)) (void)git::fetch_origin_quiet(work.checkout);
  if (!git::object_exists(repo, merge.head) || !git::object_exists(repo, work.tip)) return std::nullopt;
  if (tip_contained_in(work.checkout, work.tip, merge.head) != true) return std::nullopt;
  const auto head = workspace::parse_object_id(merge.head);
  const auto commit = workspace::parse_object_id(merge.commit);
  if (!head || !commit) return std::nullopt;
  // The base the work was to land on: the origin's default branch, unless the caller knows better.
  auto base = work.base ? Result<std::string>(*work.base) : git::default_branch_of_origin(work.checkout);
  if (!base.ok() || !origin_base_carries(work.checkout, *base, merge.commit)) return std::nullopt;

  auto targets = release::load_release_targets(registry, work.identity);
  if (!targets.ok()) {
    warn_unrecorded(work, merge, targets.error());
    return std::nullopt;
  }
  auto releases = stream::open_release_stream(work.identity);
  if (!releases.ok()) {
    warn_unrecorded(work, merge, releases.error());
    return std::nullopt;
  }
  if (release_context) stream::inherit_operation_labels(*releases, *release_context);

  std::optional<std::string> landed_at;
  if (merged_at) landed_at = ids::timestamp(*merged_at);
  release::reconcile_publication_checkout(registry, *targets, work.branch, work.journal,
                                          release::LateLanding{landed_at, *commit, *head}, work.change_url, *releases);
  return records::fold::RecordedLanding{records::fold::ObjectId{*commit}, records::fold::ObjectId{*head},
                                        records::fold::Url{work.change_url}};
}

}  // namespace korvel::publish
