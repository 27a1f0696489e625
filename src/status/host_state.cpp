#include "status/host_state.hpp"

#include <fmt/format.h>

#include "change_url/change_url.hpp"
#include "change_url/repository.hpp"
#include "git/refs.hpp"
#include "host/gh.hpp"
#include "host/own_state.hpp"
#include "publish/base_carries.hpp"
#include "publish/reported_merge.hpp"
#include "status/change_hold.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/visibility.hpp"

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
                               journal, merge.landing_base};
    return publish::record_reported_merge(work, registry, publish::ReportedMerge{merge.merge.merge_commit, merge.merge.head},
                                          merge.merged_at, release_context);
  };
  const auto& set = recorder_slot();
  return set ? set : publishing;
}

void set_reported_merge_recorder(ReportedMergeRecorder recorder) { recorder_slot() = std::move(recorder); }

ChangeChecks read_change_checks(const std::string& identity, const std::string& head, const std::string& base,
                                const host::HostFactory& hosts) {
  std::optional<bool> holds_merge;
  return read_change_checks_and_hold(identity, head, base, hosts, holds_merge);
}

ChangeChecks read_change_checks_and_hold(const std::string& identity, const std::string& head, const std::string& base,
                                         const host::HostFactory& hosts, std::optional<bool>& holds_merge) {
  auto slug = registry::repository_slug(identity);
  if (!slug)
    return ChecksUnavailable{
        fmt::format("identity {} is not a {} repository, so no host answers for it", identity, registry::kGithubHost)};
  auto host = hosts.open_host(*slug);
  if (!host.ok()) return ChecksUnavailable{host.error().fmt()};
  auto found = host::first_open_change(**host, head, base);
  if (!found.ok()) return ChecksUnavailable{found.error().fmt()};
  if (!*found) return NoOpenChange{};
  const host::ChangeRequest& change = (*found)->change;
  OpenChange open;
  open.url = change.url.href();
  if (const auto& state = (*found)->state) {
    open.draft = state->draft ? Tristate::Yes : Tristate::No;
    holds_merge = state->auto_merge;
  } else if (auto draft = (*host)->is_draft(change.number); draft.ok()) {
    open.draft = *draft ? Tristate::Yes : Tristate::No;
  }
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

namespace {

struct Asking {
  std::optional<std::string> tip;
  std::filesystem::path checkout;
  std::string address;
  std::unique_ptr<host::RemoteHost> host;
};

// The tip of the branch in the first copy that resolves it, none when no copy does.
void find_tip(const WorkCandidate& work, const std::vector<std::filesystem::path>& copies, Asking& asking) {
  for (const auto& copy : copies) {
    if (auto commit = git::resolve_commit(copy, "refs/heads/" + work.branch)) {
      asking.tip = commit;
      asking.checkout = copy;
      return;
    }
  }
}

// Once nothing here holds the branch (its run root freed), the head the host merged speaks for it,
// read in the identity's publication checkout.
bool head_in_publication_checkout(const registry::Registry& registry, const WorkCandidate& work,
                                  const std::string& head, Asking& asking) {
  if (head.empty()) return false;
  auto resolved = registry::resolve_repository(registry, work.identity);
  if (!resolved.ok()) return false;
  asking.tip = head;
  asking.checkout = resolved->checkout;
  return true;
}

// The host of the recorded change request, when it is the work's own repository's.
bool open_recorded_host(const WorkCandidate& work, const BranchRecords& records, const host::HostFactory& hosts,
                        Asking& asking) {
  asking.address = records.change_address->href();
  auto repository = change_url::change_url_repository(asking.address);
  if (!repository || !same_ignoring_ascii_case(*repository, work.identity)) return false;
  auto slug = publish::remote_host_for_identity(work.identity);
  if (!slug.ok()) return false;
  auto host = hosts.open_host(*slug);
  if (!host.ok()) return false;
  asking.host = std::move(host).value();
  return true;
}

void record_merge(const registry::Registry& registry, const WorkCandidate& work, BranchRecords& records,
                  const Asking& asking, const host::MergeRecord& merge, std::optional<publish::Moment> merged_at,
                  stream::EventStream* release_context, std::optional<std::string> landing_base = std::nullopt) {
  ReportedMerge reported;
  reported.work = work;
  reported.change_url = asking.address;
  reported.change_id = *records.opened->id;
  reported.tip = *asking.tip;
  reported.checkout = asking.checkout;
  reported.base = *records.opened->base;
  reported.opened_in = records.opened_in;
  reported.merge = merge;
  reported.merged_at = merged_at;
  reported.landing_base = std::move(landing_base);
  records.merged = reported_merge_recorder()(registry, reported, release_context);
}

// Whether `now` took the place of `was` on the origin: the origin has the one and not the other.
bool renamed_on_origin(const std::filesystem::path& checkout, const std::string& was, const std::string& now) {
  auto heads = git::origin_heads(checkout);
  return heads.ok() && *heads && !(*heads)->count(was) && (*heads)->count(now);
}

}  // namespace

RecordedChangeWord host_change_state(const registry::Registry& registry, const WorkCandidate& work,
                                     BranchRecords& records, const std::vector<std::filesystem::path>& copies,
                                     const host::HostFactory& hosts, stream::EventStream* release_context,
                                     std::string* because, ReportedHead* reported) {
  if (records.merged || !records.merge_queued || !records.opened || !records.opened->id || !records.opened->base ||
      !records.change_address)
    return RecordedChangeWord::NotAsked;
  Asking asking;
  find_tip(work, copies, asking);
  if (!open_recorded_host(work, records, hosts, asking)) return RecordedChangeWord::NotAsked;
  auto state = asking.host->change_state_and_head(*records.opened->id);
  if (!state.ok()) {
    if (because) *because = state.error().message();
    return RecordedChangeWord::Unanswered;
  }
  if (!*state || (*state)->merge_commit.empty()) {
    if (reported) *reported = std::optional<std::string>();
    return RecordedChangeWord::NotMerged;
  }
  if (reported) *reported = (*state)->head;
  if (!asking.tip && !head_in_publication_checkout(registry, work, (*state)->head, asking)) return RecordedChangeWord::Merged;
  const std::string id = *records.opened->id;
  auto merged_at = publish::commit_time_millis([&]() { return asking.host->merged_at(id); });
  record_merge(registry, work, records, asking, **state, merged_at, release_context);
  return RecordedChangeWord::Merged;
}

bool bring_recorded_merge_home(const WorkCandidate& work, const BranchRecords& records,
                               const std::filesystem::path& publication_checkout, const std::string& base,
                               const host::HostFactory& hosts) {
  if (!records.merged || !records.opened || !records.opened->id || !records.change_address) return false;
  Asking asking;
  if (!open_recorded_host(work, records, hosts, asking)) return false;
  auto state = asking.host->change_state_and_head(*records.opened->id);
  if (!state.ok() || !*state || (*state)->merge_commit != records.merged->commit.text) return false;
  return publish::origin_base_carries(publication_checkout, base, records.merged->commit.text);
}

Result<std::optional<std::string>> reported_merged_head(const std::string& identity, const std::string& change_url,
                                                        const host::HostFactory& hosts) {
  auto address = change_url::parse(change_url);
  if (!address.ok()) return address.error();
  const auto repository = change_url::change_url_repository(change_url);
  if (!repository || !same_ignoring_ascii_case(*repository, identity)) return std::optional<std::string>();
  KORVEL_TRY_ASSIGN(std::string slug, publish::remote_host_for_identity(identity));
  KORVEL_TRY_ASSIGN(auto host, hosts.open_host(slug));
  KORVEL_TRY_ASSIGN(auto state, host->change_state_and_head(address->number));
  if (!state || state->merge_commit.empty()) return std::optional<std::string>();
  return std::optional<std::string>(state->head);
}

RecordedChangeWord recorded_change_state(const registry::Registry& registry, const WorkCandidate& work,
                                         BranchRecords& records, const std::vector<std::filesystem::path>& copies,
                                         const host::HostFactory& hosts, stream::EventStream* release_context,
                                         std::string* because, OtherBase* other, bool merged_elsewhere,
                                         ReportedHead* reported, bool queued_unmerged) {
  if ((records.merged && !merged_elsewhere) || (records.merge_queued && !records.merged && !queued_unmerged) || !records.opened || !records.opened->id || !records.opened->base ||
      !records.change_address)
    return RecordedChangeWord::NotAsked;
  Asking asking;
  if (!open_recorded_host(work, records, hosts, asking)) return RecordedChangeWord::NotAsked;
  auto read = asking.host->read_standings(*records.opened->base, {*records.opened->id});
  if (!read.ok() || read->standings.size() != 1) {
    if (because)
      *because = !read.ok() ? read.error().message()
                            : fmt::format("it answered for {} change requests where one was asked about",
                                          read->standings.size());
    return RecordedChangeWord::Unanswered;
  }
  const host::ChangeStanding& standing = read->standings.front();
  const std::string& opened_into = *records.opened->base;
  find_tip(work, copies, asking);
  // Another base than the one it was opened into: asked of the origin only then.
  auto other_base = [&](const std::string& into, bool merged) {
    OtherBase out{into, merged, false};
    if (into.empty() || into == opened_into) return out;
    std::filesystem::path place = asking.checkout;
    if (!asking.tip)
      if (auto resolved = registry::resolve_repository(registry, work.identity); resolved.ok()) place = resolved->checkout;
    out.renamed = !place.empty() && renamed_on_origin(place, opened_into, into);
    if (other) *other = out;
    return out;
  };
  if (!std::holds_alternative<host::standings::github::StandingMerged>(standing.state) && reported)
    *reported = std::optional<std::string>();
  if (std::holds_alternative<host::standings::github::StandingOpen>(standing.state)) {
    other_base(standing.base, false);
    return RecordedChangeWord::Open;
  }
  if (const auto* closed = std::get_if<host::standings::github::StandingClosed>(&standing.state)) {
    if (other && closed->base_deleted) other->base_deleted = true;
    return RecordedChangeWord::Closed;
  }
  const auto& merged = std::get<host::standings::github::StandingMerged>(standing.state);
  if (reported) *reported = standing.head;
  const OtherBase into = other_base(merged.into, true);
  const bool recorded = records.merged && records.merged->commit.text == merged.commit;
  if (!recorded && (asking.tip || head_in_publication_checkout(registry, work, standing.head, asking))) {
    const std::optional<std::string> at = merged.merged_at;
    auto moment = publish::commit_time_millis([&]() -> Result<std::optional<std::string>> { return at; });
    record_merge(registry, work, records, asking, host::MergeRecord{merged.commit, standing.head}, moment,
                 release_context, into.renamed ? std::optional<std::string>(into.name) : std::nullopt);
  }
  // Not recorded as the whole landing (the branch went on since, say): the base is still judged as
  // the origin holds it now, which carries the merge.
  if (!records.merged && !merged.commit.empty())
    if (auto resolved = registry::resolve_repository(registry, work.identity); resolved.ok())
      (void)publish::origin_base_carries(resolved->checkout, into.renamed ? into.name : opened_into, merged.commit);
  return RecordedChangeWord::Merged;
}

}  // namespace korvel::status
