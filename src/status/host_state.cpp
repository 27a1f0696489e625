#include "status/host_state.hpp"

#include <fmt/format.h>

#include "git/refs.hpp"
#include "host/gh.hpp"
#include "publish/reported_merge.hpp"
#include "registry/visibility.hpp"
#include "status/change_url_repository.hpp"

namespace korvel::status {

namespace {

ReportedMergeRecorder& recorder_slot() {
  static ReportedMergeRecorder slot;
  return slot;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view check_source_word(host::CheckSourceKind source) {
  switch (source) {
    case host::CheckSourceKind::StatusChecks:
      return "status-checks";
    case host::CheckSourceKind::Actions:
      return "actions";
    case host::CheckSourceKind::BranchRules:
      return "branch-rules";
  }
  return "status-checks";
}

const ReportedMergeRecorder& reported_merge_recorder() {
  static const ReportedMergeRecorder publishing = [](const registry::Registry& registry, const ReportedMerge& merge,
                                                     stream::EventStream* release_context) {
    std::optional<release::JournalRequest> journal;
    if (merge.opened_in) journal = release::JournalRequest{std::nullopt, std::nullopt, merge.opened_in};
    publish::ReportedWork work{merge.work.identity, merge.work.branch, merge.change_url, merge.tip, merge.checkout,
                               journal};
    return publish::record_reported_merge(work, registry, publish::ReportedMerge{merge.merge.merge_commit, merge.merge.head},
                                          merge.merged_at, release_context);
  };
  const auto& set = recorder_slot();
  return set ? set : publishing;
}

void set_reported_merge_recorder(ReportedMergeRecorder recorder) { recorder_slot() = std::move(recorder); }

ChangeChecks read_change_checks(const std::string& identity, const std::string& head, const std::string& base,
                                const host::HostFactory& hosts) {
  auto slug = github_host::repository_slug(identity);
  if (!slug)
    return ChecksUnavailable{
        fmt::format("identity {} is not a {} repository, so no host answers for it", identity, registry::kGithubHost)};
  auto host = hosts.open_host(*slug);
  if (!host.ok()) return ChecksUnavailable{host.error().fmt()};
  auto found = (*host)->find_open_change(head, base);
  if (!found.ok()) return ChecksUnavailable{found.error().fmt()};
  if (found->empty()) return NoOpenChange{};
  const host::ChangeRequest& change = found->front();
  OpenChange open;
  open.url = change.url.href();
  if (auto draft = (*host)->is_draft(change.number); draft.ok()) open.draft = *draft ? Tristate::Yes : Tristate::No;
  auto checks = (*host)->change_checks(change);
  if (!checks.ok()) {
    open.checks = checks.error().fmt();
  } else {
    CheckList list;
    for (const auto& check : checks->checks)
      list.entries.push_back(CheckEntry{check.name, check.status, check.conclusion,
                                        check.required ? Tristate::Yes : Tristate::No, publish::check_outcome(check)});
    list.sources.assign(checks->sources.begin(), checks->sources.end());
    open.checks = std::move(list);
  }
  return open;
}

void host_change_state(const registry::Registry& registry, const WorkCandidate& work, BranchRecords& records,
                       const std::vector<std::filesystem::path>& copies, const host::HostFactory& hosts,
                       stream::EventStream* release_context) {
  if (records.merged || !records.merge_queued || !records.opened || !records.opened->id || !records.opened->base ||
      !records.change_address || copies.empty())
    return;
  std::optional<std::string> tip;
  std::filesystem::path checkout;
  for (const auto& copy : copies) {
    if (auto commit = git::resolve_commit(copy, "refs/heads/" + work.branch)) {
      tip = commit;
      checkout = copy;
      break;
    }
  }
  if (!tip) return;
  const std::string address = records.change_address->href();
  auto repository = change_url_repository(address);
  if (!repository || !same_ignoring_ascii_case(*repository, work.identity)) return;
  auto slug = publish::remote_host_for_identity(work.identity);
  if (!slug.ok()) return;
  auto host = hosts.open_host(*slug);
  if (!host.ok()) return;
  auto state = (*host)->change_state_and_head(*records.opened->id);
  if (!state.ok() || !*state || (*state)->merge_commit.empty()) return;
  ReportedMerge reported;
  reported.work = work;
  reported.change_url = address;
  reported.change_id = *records.opened->id;
  reported.tip = *tip;
  reported.checkout = checkout;
  reported.base = *records.opened->base;
  reported.opened_in = records.opened_in;
  reported.merge = **state;
  const std::string id = *records.opened->id;
  reported.merged_at = publish::commit_time_millis([&]() { return (*host)->merged_at(id); });
  records.merged = reported_merge_recorder()(registry, reported, release_context);
}

}  // namespace korvel::status
